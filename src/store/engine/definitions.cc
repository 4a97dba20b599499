// Definition statements: tables, fields and indexes of the catalogue, each applied in one batch.
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <map>

#include "store/engine/database.h"
#include "store/engine/keys.h"

namespace orvane::store::engine {

Result<std::vector<Status>> Database::apply_each(std::span<const ddl::Statement> statements) {
  {
    std::lock_guard lock(state_mu_);
    if (ns_.empty() || db_name_.empty()) {
      return make_error("Specify a namespace and a database to use", ErrorKind::kInvalidArgument);
    }
  }
  std::vector<Status> results;
  results.reserve(statements.size());
  for (const auto& s : statements) results.push_back(apply(s));
  return results;
}

Status Database::apply(const ddl::Statement& statement) {
  std::lock_guard wlock(write_mu_);
  if (auto st = check_writable(); !st) return st;
  return apply_locked(statement);
}

Status Database::apply_locked(const ddl::Statement& statement) {
  Catalogue cat = *catalogue();
  rocksdb::WriteBatch batch;
  auto commit_batch = [&]() -> Status {
    if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
      return std::unexpected(db_error(s));
    }
    publish(std::move(cat));
    return ok();
  };
  auto missing_table = [](std::string_view t) {
    return make_error("The table '" + std::string(t) + "' does not exist", ErrorKind::kNotFound);
  };

  if (const auto* s = std::get_if<ddl::DefineTable>(&statement)) {
    if (!is_identifier(s->table.name)) return make_error("invalid table name", ErrorKind::kInvalidArgument);
    auto it = cat.tables.find(s->table.name);
    if (it != cat.tables.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The table '" + s->table.name + "' already exists");
      }
    }
    cat.tables[s->table.name].spec = s->table;
    batch.Put(table_def_key(s->table.name), encode_table_spec(s->table));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::DefineField>(&statement)) {
    auto it = cat.tables.find(s->table);
    if (it == cat.tables.end()) return missing_table(s->table);
    if (!is_identifier(s->field.name)) return make_error("invalid field name", ErrorKind::kInvalidArgument);
    auto& fields = it->second.fields;
    auto existing = std::find_if(fields.begin(), fields.end(),
                                 [&](const FieldDef& f) { return f.name == s->field.name; });
    if (existing != fields.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The field '" + s->field.name + "' already exists");
      }
      *existing = s->field;
    } else {
      fields.push_back(s->field);
    }
    batch.Put(field_def_key(s->table, s->field.name), encode_field_def(s->field));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::RemoveField>(&statement)) {
    auto it = cat.tables.find(s->table);
    const bool present = it != cat.tables.end() && it->second.field(s->field) != nullptr;
    if (!present) {
      if (s->if_exists) return ok();
      return make_error("The field '" + s->field + "' does not exist", ErrorKind::kNotFound);
    }
    std::erase_if(it->second.fields, [&](const FieldDef& f) { return f.name == s->field; });
    batch.Delete(field_def_key(s->table, s->field));
    return commit_batch();
  }

  if (const auto* s = std::get_if<ddl::DefineIndex>(&statement)) {
    auto it = cat.tables.find(s->table);
    if (it == cat.tables.end()) return missing_table(s->table);
    if (!is_identifier(s->index.name) || !is_identifier(s->index.field) ||
        !std::all_of(s->index.then.begin(), s->index.then.end(), is_identifier)) {
      return make_error("invalid index definition", ErrorKind::kInvalidArgument);
    }
    auto& indexes = it->second.indexes;
    auto existing = std::find_if(indexes.begin(), indexes.end(),
                                 [&](const IndexDef& i) { return i.name == s->index.name; });
    const auto prefix = index_prefix(s->table, s->index.name);
    // A new index's entries are written in pieces of INDEX_BUILD_BATCH_BYTES, its definition last:
    // until the definition is stored and published no reader uses them, and the first piece clears
    // whatever a build cut short (a kill, a failed write) left under its name. A redefined index
    // is replaced in one batch, so that its old entries stay whole until the new ones are.
    const bool in_pieces = existing == indexes.end();
    batch.DeleteRange(prefix, prefix_end(prefix));
    if (existing != indexes.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The index '" + s->index.name + "' already exists");
      }
      *existing = s->index;
    } else {
      indexes.push_back(s->index);
    }
    bool wrote_pieces = false;
    // Removes the pieces already written when the build fails after them.
    auto fail_build = [&](Status failed) -> Status {
      if (wrote_pieces) {
        rocksdb::WriteBatch undo;
        undo.DeleteRange(prefix, prefix_end(prefix));
        (void)db_->Write(rocksdb::WriteOptions(), &undo);
      }
      return failed;
    };
    // Build the entries of the existing records; a unique index refuses duplicates. Only the
    // indexed fields of each record are decoded.
    std::vector<std::string_view> names{s->index.field};
    for (const auto& f : s->index.then) names.push_back(f);
    const std::string index_pfx = index_prefix(s->table, s->index.name);
    std::map<std::string, std::string> seen;  // value prefix -> record key
    Status built = ok();
    std::string entry;
    // A piece's entries go into the batch in key order: the memtable's skip list then inserts
    // each one next to the one before, where in record order every insert searched it anew.
    std::vector<std::pair<std::string, std::string>> pending;  // entry key -> record key
    std::size_t pending_bytes = 0;
    auto put_pending = [&] {
      std::sort(pending.begin(), pending.end());
      for (const auto& [k, v] : pending) batch.Put(k, v);
      pending.clear();
      pending_bytes = 0;
    };
    const auto visit_row = [&](std::string_view key, std::string_view bytes) {
      auto fields = decode_record_fields(bytes, names);
      if (!fields) {
        built = std::unexpected(fields.error());
        return false;
      }
      const auto ev = index_entry_value(s->index, *fields);
      if (!ev) return true;
      entry.assign(index_pfx);
      entry += *ev;
      if (s->index.unique) {
        auto [pos, inserted] = seen.emplace(entry, std::string(key));
        if (!inserted) {
          const Value* v = find_field(*fields, s->index.field);
          built = make_error("Database index `" + s->index.name + "` already contains " + v->render() +
                             ", with record `" + RecordId{s->table, pos->second}.to_string() + "`");
          return false;
        }
      }
      entry.append(key);
      pending_bytes += entry.size() + key.size();
      pending.emplace_back(entry, key);
      if (in_pieces && pending_bytes >= INDEX_BUILD_BATCH_BYTES) {
        put_pending();
        if (auto w = db_->Write(rocksdb::WriteOptions(), &batch); !w.ok()) {
          built = std::unexpected(db_error(w));
          return false;
        }
        wrote_pieces = true;
        batch.Clear();
      }
      return true;
    };
    auto st = scan_raw(s->table, visit_row, CacheFill::kPass);
    if (!st) return fail_build(st);
    if (!built) return fail_build(built);
    put_pending();
    batch.Put(index_def_key(s->table, s->index.name), encode_index_def(s->index));
    if (auto done = commit_batch(); !done) return fail_build(done);
    return ok();
  }

  if (const auto* s = std::get_if<ddl::RemoveIndex>(&statement)) {
    auto it = cat.tables.find(s->table);
    const bool present = it != cat.tables.end() && it->second.index(s->index) != nullptr;
    if (!present) {
      if (s->if_exists) return ok();
      return make_error("The index '" + s->index + "' does not exist", ErrorKind::kNotFound);
    }
    std::erase_if(it->second.indexes, [&](const IndexDef& i) { return i.name == s->index; });
    const auto prefix = index_prefix(s->table, s->index);
    batch.DeleteRange(prefix, prefix_end(prefix));
    batch.Delete(index_def_key(s->table, s->index));
    return commit_batch();
  }
  return make_error("unknown statement");
}

}  // namespace orvane::store::engine

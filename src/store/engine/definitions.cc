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
  for (std::size_t i = 0; i < statements.size();) {
    // Consecutive definitions of new indexes on one table are built in one pass over its records.
    std::size_t end = i;
    const auto* first = std::get_if<ddl::DefineIndex>(&statements[i]);
    while (end < statements.size()) {
      const auto* d = std::get_if<ddl::DefineIndex>(&statements[end]);
      if (d == nullptr || first == nullptr || d->table != first->table || d->index.unique) break;
      ++end;
    }
    if (end - i >= 2) {
      auto group = apply_new_indexes(statements.subspan(i, end - i));
      results.insert(results.end(), group.begin(), group.end());
      i = end;
      continue;
    }
    results.push_back(apply(statements[i]));
    ++i;
  }
  return results;
}

std::vector<Status> Database::apply_new_indexes(std::span<const ddl::Statement> statements) {
  std::lock_guard wlock(write_mu_);
  std::vector<Status> results;
  if (auto st = check_writable(); !st) return std::vector<Status>(statements.size(), st);
  Catalogue cat = *catalogue();
  std::vector<IndexDef> defs;
  bool together = true;
  auto it = cat.tables.end();
  for (const auto& statement : statements) {
    const auto& s = std::get<ddl::DefineIndex>(statement);
    if (it == cat.tables.end()) it = cat.tables.find(s.table);
    const bool fresh =
        it != cat.tables.end() && is_identifier(s.index.name) && is_identifier(s.index.field) &&
        std::all_of(s.index.then.begin(), s.index.then.end(), is_identifier) &&
        !it->second.index(s.index.name) &&
        std::none_of(defs.begin(), defs.end(), [&](const IndexDef& d) { return d.name == s.index.name; });
    if (!fresh) together = false;
    defs.push_back(s.index);
  }
  // Anything but new indexes of an existing table takes the one-by-one path, with its own errors.
  if (!together) {
    for (const auto& statement : statements) results.push_back(apply_locked(statement));
    return results;
  }
  auto& indexes = it->second.indexes;
  indexes.insert(indexes.end(), defs.begin(), defs.end());
  rocksdb::WriteBatch batch;
  Status st = build_index_entries(it->first, defs, true, batch);
  if (st) {
    for (const auto& d : defs) batch.Put(index_def_key(it->first, d.name), encode_index_def(d));
    if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok()) {
      st = std::unexpected(db_error(s));
      remove_index_entries(it->first, defs);
    } else {
      publish(std::move(cat));
    }
  }
  return std::vector<Status>(statements.size(), st);
}

void Database::remove_index_entries(std::string_view table, std::span<const IndexDef> defs) {
  rocksdb::WriteBatch undo;
  for (const auto& d : defs) {
    const auto prefix = index_prefix(table, d.name);
    undo.DeleteRange(prefix, prefix_end(prefix));
  }
  (void)db_->Write(rocksdb::WriteOptions(), &undo);
}

Status Database::build_index_entries(std::string_view table, std::span<const IndexDef> defs, bool in_pieces,
                                     rocksdb::WriteBatch& batch) {
  // A new index's entries are written in pieces of INDEX_BUILD_BATCH_BYTES, its definition last:
  // until the definition is stored and published no reader uses them, and the first piece clears
  // whatever a build cut short (a kill, a failed write) left under its name. A redefined index
  // is replaced in one batch, so that its old entries stay whole until the new ones are.
  for (const auto& d : defs) {
    const auto prefix = index_prefix(table, d.name);
    batch.DeleteRange(prefix, prefix_end(prefix));
  }
  bool wrote_pieces = false;
  // Removes the pieces already written when the build fails after them.
  auto fail_build = [&](Status failed) -> Status {
    if (wrote_pieces) remove_index_entries(table, defs);
    return failed;
  };
  // Build the entries of the existing records; a unique index refuses duplicates. Only the
  // indexed fields of each record are decoded, once for every index of the pass.
  std::vector<std::string_view> names;
  for (const auto& d : defs) {
    for (std::string_view f : {std::string_view(d.field)}) names.push_back(f);
    for (const auto& f : d.then) names.push_back(f);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> prefixes;
  for (const auto& d : defs) prefixes.push_back(index_prefix(table, d.name));
  std::vector<std::map<std::string, std::string>> seen(defs.size());  // value prefix -> record key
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
  auto st = scan_raw(table, [&](std::string_view key, std::string_view bytes) {
    auto fields = decode_record_fields(bytes, names);
    if (!fields) {
      built = std::unexpected(fields.error());
      return false;
    }
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const IndexDef& idx = defs[i];
      const auto ev = index_entry_value(idx, *fields);
      if (!ev) continue;
      entry.assign(prefixes[i]);
      entry += *ev;
      if (idx.unique) {
        auto [pos, inserted] = seen[i].emplace(entry, std::string(key));
        if (!inserted) {
          const Value* v = find_field(*fields, idx.field);
          built = make_error("Database index `" + idx.name + "` already contains " + v->render() +
                             ", with record `" + RecordId{std::string(table), pos->second}.to_string() + "`");
          return false;
        }
      }
      entry.append(key);
      pending_bytes += entry.size() + key.size();
      pending.emplace_back(entry, key);
    }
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
  }, CacheFill::kPass);
  if (!st) return fail_build(st);
  if (!built) return fail_build(built);
  put_pending();
  return ok();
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
    const bool in_pieces = existing == indexes.end();
    if (existing != indexes.end()) {
      if (s->mode == DefineMode::kIfNotExists) return ok();
      if (s->mode == DefineMode::kCreate) {
        return make_error("The index '" + s->index.name + "' already exists");
      }
      *existing = s->index;
    } else {
      indexes.push_back(s->index);
    }
    const IndexDef defs[] = {s->index};
    if (auto built = build_index_entries(s->table, defs, in_pieces, batch); !built) return built;
    batch.Put(index_def_key(s->table, s->index.name), encode_index_def(s->index));
    if (auto done = commit_batch(); !done) {
      if (in_pieces) remove_index_entries(s->table, defs);
      return done;
    }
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

#include "store/migrations.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/base.h"
#include "store/db_handle_access.h"
#include "store/engine/database.h"
#include "store/metadata.h"
#include "store/rows.h"
#include "store/schema.h"

namespace orvane::store {

namespace {

using engine::Database;
using engine::Object;
using engine::Record;
using engine::RecordId;
using engine::Value;
using platform::Task;

constexpr const char* kTarget = "orvaned::store";

Error label(std::string_view l, Error cause) { return Error::labelled(std::string(l), std::move(cause)); }

// ---- the registry of running migrations

// One registered migration. Its task handle is known only after the spawn; until then `gate` is
// held by the spawner, so a stop that arrives first waits for the handle instead of missing it.
struct MigrationEntry {
  std::uint64_t id = 0;
  std::mutex mu;  // guards handle, known and abort_requested
  platform::AbortHandle handle;
  bool known = false;
  bool abort_requested = false;
  platform::AsyncMutex gate;
  std::optional<platform::AsyncMutex::Guard> gate_guard;  // held by the spawner until `known`
  // Locked until the task and every blocking job it started have let go of the database.
  std::shared_ptr<platform::AsyncMutex> released = std::make_shared<platform::AsyncMutex>();
};

// The migration task's hold on its database: every handle copy the task and its jobs use shares
// ownership of one token, whose end unlocks the entry's `released` mutex. An aborted task's frame
// goes at once, but a page job it started may still be writing; the stop waits for that job too.
class DatabaseRelease {
 public:
  explicit DatabaseRelease(std::shared_ptr<platform::AsyncMutex> released)
      : released_(std::move(released)), guard_(released_->try_lock()) {}
  DatabaseRelease(const DatabaseRelease&) = delete;
  DatabaseRelease& operator=(const DatabaseRelease&) = delete;

 private:
  std::shared_ptr<platform::AsyncMutex> released_;
  std::optional<platform::AsyncMutex::Guard> guard_;  // declared last: unlocked first
};

// `db` as the task holds it: a handle whose copies all share `release`, and the database's own
// handle inside it, given up with the last copy.
DbHandle tracked_handle(DbHandle db, std::shared_ptr<DatabaseRelease> release) {
  struct Held {
    std::shared_ptr<DatabaseRelease> release;  // declared first: ends after the database handle
    DbHandle db;
  };
  auto held = std::make_shared<Held>(Held{std::move(release), std::move(db)});
  engine::Database* raw = &*held->db;
  return DbHandleAccess::from_shared(std::shared_ptr<engine::Database>(held, raw));
}

// Asks the entry's task to stop: at once when its handle is known, else when it is stored.
void request_abort(MigrationEntry& e) {
  platform::AbortHandle h;
  {
    std::lock_guard lock(e.mu);
    e.abort_requested = true;
    if (!e.known) return;
    h = e.handle;
  }
  h.abort();
}

struct Registry {
  std::mutex mu;  // guards entries, next_id and live; held for one lookup, insertion or removal
  std::unordered_map<std::string, std::shared_ptr<MigrationEntry>> entries;
  std::uint64_t next_id = 1;
  std::unordered_map<std::string, std::size_t> live;  // spawned tasks whose frame still exists
};

Registry& MIGRATION_TASKS() {
  static Registry r;
  return r;
}

// Removes the key's entry only when it is still this task's own.
void remove_own_entry(const std::string& key, std::uint64_t id) {
  auto& reg = MIGRATION_TASKS();
  std::lock_guard lock(reg.mu);
  auto it = reg.entries.find(key);
  if (it != reg.entries.end() && it->second->id == id) reg.entries.erase(it);
}

// Removes the task's own registry entry when the task's frame goes, however it ends: finished,
// failed, aborted, or dropped unfinished with the runtime that ran it (the entry's handle refers to
// that runtime, so it must not outlive it in the registry).
class OwnEntry {
 public:
  OwnEntry(std::string key, std::uint64_t id) : key_(std::move(key)), id_(id) {}
  OwnEntry(OwnEntry&& o) noexcept : key_(std::move(o.key_)), id_(std::exchange(o.id_, 0)) {}
  OwnEntry& operator=(OwnEntry&&) = delete;
  ~OwnEntry() {
    if (id_ != 0) remove_own_entry(key_, id_);
  }

 private:
  std::string key_;
  std::uint64_t id_;  // 0 once moved from (ids start at 1)
};

// Counts a migration task of a key from its registration until its frame is gone, however it ends.
class LiveTask {
 public:
  explicit LiveTask(std::string key) : key_(std::move(key)) {
    auto& reg = MIGRATION_TASKS();
    std::lock_guard lock(reg.mu);
    ++reg.live[key_];
  }
  LiveTask(LiveTask&& o) noexcept : key_(std::move(o.key_)), owns_(std::exchange(o.owns_, false)) {}
  LiveTask& operator=(LiveTask&&) = delete;
  ~LiveTask() {
    if (!owns_) return;
    auto& reg = MIGRATION_TASKS();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.live.find(key_); it != reg.live.end() && --it->second == 0) reg.live.erase(it);
  }

 private:
  std::string key_;
  bool owns_ = true;
};

std::function<void(const std::string&)>& registered_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Hooks of the chain run by spawned tasks (tests only); set before the spawn.
MigrationHooks& task_hooks() {
  static MigrationHooks hooks;
  return hooks;
}

// ---- keyset backfills

struct BackfillSpec {
  const char* cursor_key;
  const char* scan_label;
  const char* persist_label;
};

// The page after `cursor`, the rows' last key, and the page's per-row work, for one backfill.
template <class Page>
struct BackfillOps {
  std::function<Result<Page>(const Database&, const std::string& cursor)> scan;
  std::function<std::size_t(const Page&)> size;
  std::function<std::string(const Page&)> last_key;
  std::function<Status(Database&, const Page&)> work;
};

Status interrupted() { return make_error("migration interrupted", ErrorKind::kCancelled); }

template <class Page>
Task<Status> run_backfill(DbHandle db, BackfillSpec spec, BackfillOps<Page> ops,
                          const MigrationHooks& hooks) {
  // A blocking job may outlive this frame (an aborted migration resumes at once), so every job owns
  // what it reads: the ops and each page are shared, the hook is copied.
  auto shared_ops = std::make_shared<const BackfillOps<Page>>(std::move(ops));
  auto job1 = platform::spawn_blocking([db, spec] { return blocking::get_index_meta(*db, spec.cursor_key); });
  auto stored = co_await std::move(job1);
  std::string cursor = stored && *stored ? **stored : std::string();
  for (;;) {
    auto job2 = platform::spawn_blocking([db, cursor, shared_ops] { return shared_ops->scan(*db, cursor); });
    auto scanned = co_await std::move(job2);
    if (!scanned) co_return std::unexpected(scanned.error());
    auto page = std::make_shared<const Page>(std::move(*scanned));
    const std::size_t n = shared_ops->size(*page);
    if (n == 0) break;
    cursor = shared_ops->last_key(*page);
    auto job4 = platform::spawn_blocking([db, page, shared_ops, before = hooks.before_page_work, spec] {
      if (before) before(spec.cursor_key);
      return shared_ops->work(*db, *page);
    });
    auto worked = co_await std::move(job4);
    if (!worked) co_return worked;
    auto job5 = platform::spawn_blocking(
        [db, spec, cursor] { return blocking::set_index_meta(*db, spec.cursor_key, cursor); });
    auto persisted = co_await std::move(job5);
    if (!persisted) co_return std::unexpected(label(spec.persist_label, persisted.error()));
    if (hooks.after_page && !hooks.after_page(spec.cursor_key)) co_return interrupted();
    if (n < MIGRATION_PAGE_SIZE) break;
  }
  auto job6 =
      platform::spawn_blocking([db, spec] { return blocking::delete_index_meta(*db, spec.cursor_key); });
  co_await std::move(job6);
  co_return ok();
}

// The record key after which a page starts: the cursor is the text form of the last record id.
std::string key_after(std::string_view table, const std::string& cursor) {
  if (cursor.empty()) return {};
  auto id = RecordId::parse(cursor);
  if (!id || id->table != table) return {};
  return id->key;
}

// calls page: id text, and the fully qualified names of both linked symbols (their record keys)
// when those symbols exist.
struct CallsPage {
  std::vector<migration::EdgeRow> rows;
  std::vector<std::pair<Value, Value>> ends;  // `in` and `out` as read
};

Result<CallsPage> scan_calls(const Database& db, const std::string& cursor) {
  auto records = db.page_after_key("calls", key_after("calls", cursor), MIGRATION_PAGE_SIZE);
  if (!records) return std::unexpected(label("migration: scan calls page", records.error()));
  engine::Array result;
  CallsPage page;
  for (const auto& r : *records) {
    Object row{{"id_str", r.id.to_string()}};
    std::pair<Value, Value> ends;
    for (const char* end : {"in", "out"}) {
      const Value* v = engine::find_field(r.fields, end);
      const bool is_in = std::string_view(end) == "in";
      (is_in ? ends.first : ends.second) = v ? *v : Value();
      const auto* link = v ? v->get_if<RecordId>() : nullptr;
      if (link == nullptr) continue;
      auto target = db.get(*link);
      if (!target) return std::unexpected(label("migration: scan calls page", target.error()));
      if (*target) row.emplace_back(is_in ? "in_name_link" : "out_name_link", link->key);
    }
    page.ends.push_back(std::move(ends));
    result.emplace_back(std::move(row));
  }
  auto rows = decode_rows<migration::EdgeRow>(Value(std::move(result)));
  if (!rows) return std::unexpected(rows.error());
  page.rows = std::move(*rows);
  return page;
}

Status update_calls(Database& db, const CallsPage& page) {
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    const auto& row = page.rows[i];
    if (!row.in_name_link || !row.out_name_link) continue;
    auto id = RecordId::parse(row.id_str);
    if (!id) continue;
    const auto& [in, out] = page.ends[i];
    auto r = db.update_if(*id, [&](const Record& cur) -> std::optional<Object> {
      const Value* cin = engine::find_field(cur.fields, "in");
      const Value* cout = engine::find_field(cur.fields, "out");
      if (!cin || !cout || *cin != in || *cout != out) return std::nullopt;
      return Object{{"in_name", *row.in_name_link}, {"out_name", *row.out_name_link}};
    });
    if (!r) return std::unexpected(label("migration: update calls in_name/out_name by id", r.error()));
  }
  return ok();
}

Result<std::vector<migration::FileMetaRow>> scan_file_meta(const Database& db, const std::string& cursor) {
  auto records = db.page_by_text_field("file_meta", "path", cursor, MIGRATION_PAGE_SIZE);
  if (!records) return std::unexpected(label("migration: scan file_meta page", records.error()));
  return decode_rows<migration::FileMetaRow>(project_rows(*records, {"path"}));
}

Status update_file_meta(Database& db, const std::vector<migration::FileMetaRow>& rows) {
  for (const auto& row : rows) {
    // The count is taken under the database's write lock, so no index write interleaves between
    // counting the file's chunks and storing the count.
    std::optional<Error> count_error;
    auto r = db.update_eq("file_meta", "path", Value(row.path), [&](const Record&) -> std::optional<Object> {
      auto n = db.count_eq("chunk", "file", Value(row.path));
      if (!n) {
        count_error = label("migration: count chunks for file", n.error());
        return std::nullopt;
      }
      return Object{{"chunk_count", static_cast<std::int64_t>(*n)}};
    });
    if (count_error) return std::unexpected(*count_error);
    if (!r) return std::unexpected(label("migration: update file_meta chunk_count", r.error()));
  }
  return ok();
}

struct ChunkPage {
  std::vector<migration::ChunkRow> rows;
  std::vector<std::optional<Value>> stored;  // the embedding as read; nullopt when absent
};

Result<ChunkPage> scan_chunks(const Database& db, const std::string& cursor) {
  auto records = db.page_after_key("chunk", key_after("chunk", cursor), MIGRATION_PAGE_SIZE);
  if (!records) return std::unexpected(label("migration v4→v5: scan chunk page", records.error()));
  engine::Array result;
  ChunkPage page;
  for (const auto& r : *records) {
    Object row{{"id_str", r.id.to_string()}};
    const Value* e = engine::find_field(r.fields, "embedding");
    if (e != nullptr) row.emplace_back("embedding", *e);
    page.stored.push_back(e != nullptr && !e->is_none() && !e->is_null() ? std::optional<Value>(*e)
                                                                         : std::nullopt);
    result.emplace_back(std::move(row));
  }
  auto rows = decode_rows<migration::ChunkRow>(Value(std::move(result)));
  if (!rows) return std::unexpected(rows.error());
  page.rows = std::move(*rows);
  return page;
}

Status pack_chunks(Database& db, const ChunkPage& page) {
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    // A chunk without an embedding keeps having none: an empty blob would read as a vector of
    // dimension 0.
    if (!page.stored[i]) continue;
    auto id = RecordId::parse(page.rows[i].id_str);
    if (!id) continue;
    const Value packed(engine::Bytes{pack_embedding(page.rows[i].embedding)});
    const Value& read = *page.stored[i];
    auto r = db.update_if(*id, [&](const Record& cur) -> std::optional<Object> {
      const Value* now = engine::find_field(cur.fields, "embedding");
      if (now == nullptr || *now != read) return std::nullopt;
      return Object{{"embedding", packed}};
    });
    if (!r) return std::unexpected(label("migration v4→v5: update chunk embedding by id", r.error()));
  }
  return ok();
}

Task<Status> stamp(DbHandle db, std::uint32_t version) {
  auto job7 = platform::spawn_blocking([db, version] {
    return blocking::set_index_meta(*db, META_DB_SCHEMA_VERSION, std::to_string(version));
  });
  auto st = co_await std::move(job7);
  if (!st) {
    co_return std::unexpected(
        label("migration: stamp db_schema_version=" + std::to_string(version), st.error()));
  }
  co_return ok();
}

Task<Status> step_v2(DbHandle db, const MigrationHooks& hooks) {
  log::info(kTarget, "migration v1→v2: backfilling calls.in_name/out_name");
  BackfillOps<CallsPage> calls_ops{scan_calls, [](const CallsPage& p) { return p.rows.size(); },
                                   [](const CallsPage& p) { return p.rows.back().id_str; }, update_calls};
  const BackfillSpec calls_spec{META_MIGRATION_V2_CALLS_CURSOR, "migration: scan calls page",
                                "migration: persist calls cursor"};
  auto calls_task = run_backfill<CallsPage>(db, calls_spec, std::move(calls_ops), hooks);
  auto calls = co_await std::move(calls_task);
  if (!calls) co_return calls;
  log::info(kTarget, "migration v1→v2: backfilling file_meta.chunk_count");
  using FilePage = std::vector<migration::FileMetaRow>;
  BackfillOps<FilePage> files_ops{scan_file_meta, [](const FilePage& p) { return p.size(); },
                                  [](const FilePage& p) { return p.back().path; }, update_file_meta};
  const BackfillSpec files_spec{META_MIGRATION_V2_FILEMETA_CURSOR, "migration: scan file_meta page",
                                "migration: persist file_meta cursor"};
  auto files_task = run_backfill<FilePage>(db, files_spec, std::move(files_ops), hooks);
  auto files = co_await std::move(files_task);
  if (!files) co_return files;
  if (auto st = co_await stamp(db, 2); !st) co_return st;
  log::info(kTarget, "migration v1→v2 complete");
  co_return ok();
}

Task<Status> step_v3(DbHandle db) {
  log::info(kTarget, "migration v2→v3: flipping chunk table to SCHEMALESS");
  auto job8 = platform::spawn_blocking([db] { return (*db).apply_each(CHUNK_SCHEMALESS_FLIP); });
  auto flipped = co_await std::move(job8);
  if (!flipped) {
    co_return std::unexpected(
        label("migration v2→v3: flip chunk to SCHEMALESS + remove fields", flipped.error()));
  }
  // The results of the single statements are not examined: removing a field that is gone is fine.
  auto job9 = platform::spawn_blocking([db]() -> Result<std::vector<migration::ProbeRow>> {
    engine::Array result;
    auto st = (*db).scan("chunk", [&](Record&& r) {
      const Value* e = engine::find_field(r.fields, "embedding");
      if (e == nullptr || e->is_none()) return true;
      result.emplace_back(Object{{"embedding", *e}});
      return false;
    });
    if (!st) return std::unexpected(label("migration v2→v3: gating readback query", st.error()));
    return decode_rows<migration::ProbeRow>(Value(std::move(result)));
  });
  auto probe = co_await std::move(job9);
  if (!probe) co_return std::unexpected(probe.error());
  if (!probe->empty() && probe->front().embedding.size() < 512) {
    log::warn(kTarget, "migration v2→v3: gating readback FAILED — setting needs_rebuild flag");
    auto job10 =
        platform::spawn_blocking([db] { return blocking::set_index_meta(*db, META_NEEDS_REBUILD, "1"); });
    auto st = co_await std::move(job10);
    if (!st) co_return std::unexpected(label("migration v2→v3: set needs_rebuild", st.error()));
  } else {
    log::info(kTarget, "migration v2→v3: gating readback passed");
  }
  if (auto st = co_await stamp(db, 3); !st) co_return st;
  log::info(kTarget, "migration v2→v3 complete");
  co_return ok();
}

Task<Status> step_v4(DbHandle db) {
  log::info(kTarget, "migration v3→v4: flipping symbol table to SCHEMALESS");
  auto job11 = platform::spawn_blocking([db] { return (*db).apply_each(SYMBOL_SCHEMALESS_FLIP); });
  auto flipped = co_await std::move(job11);
  if (!flipped) {
    co_return std::unexpected(
        label("migration v3→v4: flip symbol to SCHEMALESS + remove fields", flipped.error()));
  }
  for (auto& r : *flipped) {
    if (!r) co_return std::unexpected(label("migration v3→v4: symbol flip statement error", r.error()));
  }
  if (auto st = co_await stamp(db, 4); !st) co_return st;
  log::info(kTarget, "migration v3→v4 complete");
  co_return ok();
}

Task<Status> step_v5(DbHandle db, const MigrationHooks& hooks) {
  log::info(kTarget, "migration v4→v5: packing chunk.embedding array<float> → bytes");
  BackfillOps<ChunkPage> chunk_ops{scan_chunks, [](const ChunkPage& p) { return p.rows.size(); },
                                   [](const ChunkPage& p) { return p.rows.back().id_str; }, pack_chunks};
  const BackfillSpec chunk_spec{META_MIGRATION_V5_CHUNK_CURSOR, "migration v4→v5: scan chunk page",
                                "migration v4→v5: persist chunk cursor"};
  auto chunk_task = run_backfill<ChunkPage>(db, chunk_spec, std::move(chunk_ops), hooks);
  auto packed = co_await std::move(chunk_task);
  if (!packed) co_return packed;
  if (auto st = co_await stamp(db, 5); !st) co_return st;
  log::info(kTarget, "migration v4→v5 complete");
  co_return ok();
}

// `entry` removes the registry entry after `db` (a local) is released.
// `release` is held by this frame and by every job's handle copy.
Task<void> drive_chained_migration(SharedDbHandleMap handles, std::string key, std::uint32_t stored_version,
                                   OwnEntry entry, LiveTask live, std::shared_ptr<DatabaseRelease> release) {
  DbHandle db;
  {
    auto map = co_await handles->read();
    if (auto it = map->find(key); it != map->end()) db = it->second;
  }
  if (!db) co_return;
  db = tracked_handle(std::move(db), std::move(release));
  MigrationHooks hooks = task_hooks();
  auto task = migrate_db_schema(db, stored_version, std::move(hooks));
  auto st = co_await std::move(task);
  if (!st) log::warn(kTarget, "chained DB migration failed", {{"error", st.error().text()}});
}

}  // namespace

Task<Status> migrate_db_schema(DbHandle db, std::uint32_t stored_version, MigrationHooks hooks) {
  if (stored_version < 2) {
    if (auto st = co_await step_v2(db, hooks); !st) co_return std::unexpected(label("v1→v2", st.error()));
  }
  if (stored_version < 3) {
    if (auto st = co_await step_v3(db); !st) co_return std::unexpected(label("v2→v3", st.error()));
  }
  if (stored_version < 4) {
    if (auto st = co_await step_v4(db); !st) co_return std::unexpected(label("v3→v4", st.error()));
  }
  if (stored_version < 5) {
    if (auto st = co_await step_v5(db, hooks); !st) co_return std::unexpected(label("v4→v5", st.error()));
  }
  co_return ok();
}

Task<Status> migrate_db_schema(DbHandle db, std::uint32_t stored_version) {
  MigrationHooks hooks;
  auto task = migrate_db_schema(std::move(db), stored_version, std::move(hooks));
  co_return co_await std::move(task);
}

void spawn_schema_migration(SharedDbHandleMap handles, std::string key, std::uint32_t stored_version) {
  if (stored_version >= DB_SCHEMA_VERSION) return;
  auto* rt = platform::Runtime::current();
  if (rt == nullptr) {
    log::warn(kTarget, "no runtime to run the chained DB migration on", {{"repo", key}});
    return;
  }
  log::info(kTarget, "spawning chained DB migration background task",
            {{"stored_version", stored_version}, {"target", DB_SCHEMA_VERSION}});
  LiveTask live(key);
  auto& reg = MIGRATION_TASKS();
  auto entry = std::make_shared<MigrationEntry>();
  entry->gate_guard = entry->gate.try_lock();  // a fresh mutex: always free
  std::shared_ptr<MigrationEntry> replaced;
  std::uint64_t id = 0;
  {
    // The entry is reserved before the spawn (which may run the task inline on this thread), so
    // that the task always finds its own entry to remove.
    std::lock_guard lock(reg.mu);
    id = reg.next_id++;
    entry->id = id;
    auto& slot = reg.entries[key];
    replaced = std::exchange(slot, entry);
  }
  // The replaced task would race the new one over the same cursors; it stops at its next wait.
  if (replaced) request_abort(*replaced);
  if (auto& hook = registered_hook()) hook(key);
  auto release = std::make_shared<DatabaseRelease>(entry->released);
  auto handle = platform::spawn_abortable(
      rt->executor(), drive_chained_migration(std::move(handles), key, stored_version, OwnEntry(key, id),
                                              std::move(live), std::move(release)));
  bool abort_now = false;
  {
    std::lock_guard lock(entry->mu);
    entry->handle = handle;
    entry->known = true;
    abort_now = entry->abort_requested;  // stopped or replaced before its handle was known
  }
  if (abort_now) handle.abort();
  entry->gate_guard.reset();  // lets a stop that arrived meanwhile take the handle
}

Task<void> stop_schema_migration(std::string key) {
  std::shared_ptr<MigrationEntry> entry;
  {
    auto& reg = MIGRATION_TASKS();
    std::lock_guard lock(reg.mu);
    auto it = reg.entries.find(key);
    if (it == reg.entries.end()) co_return;
    entry = std::move(it->second);
    reg.entries.erase(it);
  }
  request_abort(*entry);
  {
    // Registered but not yet spawned: wait until the spawner has stored (and aborted) the handle.
    auto passed = co_await entry->gate.lock();
  }
  platform::AbortHandle handle;
  {
    std::lock_guard lock(entry->mu);
    handle = entry->handle;
  }
  co_await handle.wait();
  // The task has ended; a blocking job it started may still be using the database.
  auto released = co_await entry->released->lock();
}

Task<void> wait_schema_migration(std::string key) {
  std::shared_ptr<MigrationEntry> entry;
  {
    auto& reg = MIGRATION_TASKS();
    std::lock_guard lock(reg.mu);
    auto it = reg.entries.find(key);
    if (it == reg.entries.end()) co_return;
    entry = it->second;
  }
  {
    // Registered but not yet spawned: wait until the spawner has stored the handle.
    auto passed = co_await entry->gate.lock();
  }
  platform::AbortHandle handle;
  {
    std::lock_guard lock(entry->mu);
    handle = entry->handle;
  }
  co_await handle.wait();
}

std::size_t live_migration_tasks(const std::string& key) {
  auto& reg = MIGRATION_TASKS();
  std::lock_guard lock(reg.mu);
  auto it = reg.live.find(key);
  return it == reg.live.end() ? 0 : it->second;
}

void set_migration_registered_hook(std::function<void(const std::string& key)> hook) {
  registered_hook() = std::move(hook);
}

void set_migration_task_hooks(MigrationHooks hooks) { task_hooks() = std::move(hooks); }

bool migration_registered(const std::string& key) {
  auto& reg = MIGRATION_TASKS();
  std::lock_guard lock(reg.mu);
  return reg.entries.contains(key);
}

}  // namespace orvane::store

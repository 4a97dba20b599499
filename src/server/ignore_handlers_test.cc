// The ignore-list endpoints against a real database whose writes fail: each answers 500 with the
// failed step's label and leaves every stored row and the list as they were.
#include "server/ignore_handlers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "config/config.h"
#include "platform/runtime_test_util.h"
#include "server/addressing.h"
#include "store/store.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"

namespace orvane::server {
namespace {

using platform::Task;

// Adds nothing to the runtime fixture, whose run() drives the coroutine test below; it gives the
// suite its own name.
class IgnoreFaultTest : public platform::testing::RuntimeTest {};

// The rows mix separators, vary the case of drive and folder names, and add trailing, doubled and
// "." parts. "application" guards against matching by text prefix. The root expects "", which
// differs from nullopt for a path outside the key.
TEST(RelativeForm, ComponentsOfTheKeyLeadThePath) {
  struct Case {
    const char* path;
    const char* key;
    std::optional<std::string> rel;
  } cases[] = {
      {"c:\\work\\app\\src\\main.rs", "c:\\work\\app", "src/main.rs"},
      {"c:/work/app/src/main.rs", "c:\\work\\app", "src/main.rs"},
      {"C:\\work\\app\\a.rs", "c:\\work\\app", "a.rs"},
      {"c:\\Work\\App\\a.rs", "c:\\work\\app", std::nullopt},
      {"c:\\work\\application\\a.rs", "c:\\work\\app", std::nullopt},
      {"c:\\work\\app\\src\\", "c:\\work\\app", "src"},
      {"c:\\work\\app\\", "c:\\work\\app", ""},
      {"src/main.rs", "/work/app", std::nullopt},
      {"", "/work/app", std::nullopt},
      {"/work//app/./src//a.rs/.", "/work/app", "src/a.rs"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_form(c.path, c.key), c.rel) << c.path;
}

// Seeds one file's rows and a one-entry list, takes a snapshot, makes writes fail and sends
// requests through the handlers. Replies must name the failed step, and the snapshot must still
// match afterwards.
TEST_F(IgnoreFaultTest, StoreFailuresAnswerTheirLabelAndChangeNothing) {
  store::testing::TempDir home;
  const auto data = home.path() / "data";
  std::filesystem::create_directories(data);
  const std::string key = "/work/ignore/repo";
  const std::string file = key + "/src/a.rs";
  config::Settings s = config::default_settings();
  // The key has to be configured, or both handlers would answer 404 before reaching the store.
  s.repos = {key};

  // The closure is a temporary that lives until run() returns, so its captured references stay
  // valid while the coroutine is suspended.
  run([&]() -> Task<void> {
    auto state = std::make_shared<AppState>();
    state->home_dir = home.path();
    state->data_dir = data;
    state->embeddings_dir = home.path() / "cache";
    state->settings = std::make_shared<indexing::SharedSettings>(s);
    state->dbs = std::make_shared<store::DbHandleMap>();
    auto creating =
        indexing::IndexEngine::create(data, state->embeddings_dir, s, state->dbs, state->settings);
    state->engine = co_await std::move(creating);
    // Opened through state->dbs, the map the handlers use too, so that the failure injected into
    // this handle reaches their writes.
    auto open = store::get_or_open_db(state->dbs, data, key, 0);
    auto db = co_await std::move(open);
    // The plain ASSERT macros contain a return statement, which a coroutine does not allow.
    CO_ASSERT_TRUE(db.has_value());
    // This chunk and the file_meta row below give the bulk delete something to remove, so that it
    // attempts a write and fails.
    store::ChunkRecord c{file, 1, 2, "x", store::pack_embedding({1.0f}), std::nullopt};
    CO_ASSERT_TRUE(store::blocking::insert_chunk_rows(**db, {c}).has_value());
    CO_ASSERT_TRUE(store::blocking::upsert_file_meta(**db, {file, 1, 2, key, 1, 0}).has_value());
    CO_ASSERT_TRUE(store::blocking::set_ignored_paths(**db, {"kept"}).has_value());
    // Copies the raw contents of the listed tables. Keys are prefixed with the table name, as in
    // "chunk/...", so that equal keys of two tables do not collide in the map.
    const auto stored = [&] {
      std::map<std::string, std::string> all;
      for (const char* table : {"calls", "uses", "imports", "contains", "implements", "symbol", "chunk",
                                "raw_edge", "file_meta", "index_meta"}) {
        EXPECT_TRUE((**db).scan_raw(table, [&](std::string_view k, std::string_view b) {
          all.emplace(std::string(table) + '/' + std::string(k), std::string(b));
          return true;
        }));
      }
      return all;
    };
    // Taken after seeding and before the fault, so it holds exactly the state the requests must
    // preserve.
    const auto before = stored();
    // The text "disk full" appears in none of the expected replies; they carry the label of the
    // step instead.
    store::testing::inject_write_failure(*db, "disk full");

    // The cases share one database, and none may change it, so each starts from the seeded state.
    // The "absent" row fails although nothing is removed, because unignoring writes the list back
    // regardless; ignoring "kept" succeeds because it skips that write.
    struct Case {
      RouteHandler handler;
      std::string body;
      unsigned status;
      std::string reply;
    } cases[] = {
        // The first table holding rows of the file fails; the list is never reached.
        {ignore_file_handler, R"({"path":")" + file + R"("})", 500,
         R"({"error":"delete: bulk delete chunks"})"},
        // A file without rows: nothing to delete, then the list write fails.
        {ignore_file_handler, R"({"path":")" + key + R"(/src/new.rs"})", 500,
         R"({"error":"set ignored: set index_meta"})"},
        // Already on the list and without rows: nothing is written, so nothing can fail.
        {ignore_file_handler, R"({"path":")" + key + R"(/kept"})", 200,
         R"({"status":"ok","ignored":"kept"})"},
        {unignore_file_handler, R"({"path":"kept"})", 500, R"({"error":"set ignored: set index_meta"})"},
        {unignore_file_handler, R"({"path":"absent"})", 500, R"({"error":"set ignored: set index_meta"})"},
    };
    for (auto& c : cases) {
      RouteRequest req;
      req.http.method = "POST";
      req.http.body = c.body;
      // Without this header the handlers would answer 415 before looking at the body.
      req.http.headers.add("Content-Type", "application/json");
      // The handlers decode this parameter back to the key, so the test must encode it.
      req.params.emplace_back("repo_id", encode_base64url(key));
      auto t = c.handler(state, std::move(req));
      auto reply = co_await std::move(t);
      EXPECT_EQ(reply.status, c.status) << c.body;
      EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    // Lifts the fault before the final checks.
    store::testing::inject_write_failure(*db, std::nullopt);
    EXPECT_EQ(stored(), before);
    // The snapshot compares raw bytes; these queries also show that the rows can still be found by
    // their file path.
    auto chunks = (**db).select_eq("chunk", "file", store::engine::Value(file));
    CO_ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(chunks->size(), 1u);
    auto metas = (**db).select_eq("file_meta", "path", store::engine::Value(file));
    CO_ASSERT_TRUE(metas.has_value());
    EXPECT_EQ(metas->size(), 1u);
    auto list = store::blocking::get_ignored_paths(**db);
    CO_ASSERT_TRUE(list.has_value());
    // Neither "src/new.rs" was added nor "kept" removed.
    EXPECT_EQ(*list, (std::vector<std::string>{"kept"}));
  }());
}

}  // namespace
}  // namespace orvane::server

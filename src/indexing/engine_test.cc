/*
 * Exercises the engine with no index worker behind it: the tests play that part themselves by
 * taking the receiver, writing states into the table, recording tokens and holding a repository's
 * mutex. The fixture builds an engine over a temporary directory and a handle map that the test
 * can also inspect. Most checks follow one input through the engine, from a path in some spelling
 * to its key in the table, the message or the lock map. Where waiting matters, a second task is
 * spawned and given a bounded number of turns, so that a call still blocked can be told from one
 * that has returned.
 */
#include "indexing/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "platform/runtime_test_util.h"
#include "store/testing/db_access.h"
#include "store/testing/temp_dir.h"

namespace orvane::indexing {
namespace {

using platform::Task;
using platform::testing::yield_now;
using namespace std::chrono;

// The fourth and fifth rows sit on either side of the switch: 2^44 - 1 is still multiplied, giving
// 2^64 - 2^20, while 2^44 already gives the largest 64-bit value.
TEST(IndexEngine, VectorCapBytesTable) {
  struct Case {
    std::uint64_t mb;
    std::uint64_t bytes;
  } cases[] = {
      {0, 0},
      {1, 1048576},
      {2048, 2147483648ull},
      {(std::uint64_t{1} << 44) - 1, ((std::uint64_t{1} << 44) - 1) * 1048576u},
      {std::uint64_t{1} << 44, std::numeric_limits<std::uint64_t>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  // Streaming the input names the failing row in the message.
  for (const auto& c : cases) EXPECT_EQ(vector_cap_bytes(c.mb), c.bytes) << c.mb;
}

// Compares whole strings, so a missing member, a changed order or a number written as text would
// all fail.
TEST(RepoStatusJson, DefaultAndFilledForms) {
  // The base time has no fraction and prints none; adding 120 ms must print ".120" and adding 5 us
  // ".000005", so the fraction has three or six digits as needed.
  const time::UtcTime t = sys_days{2025y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    RepoStatus status;
    std::string json;
  } cases[] = {
      {RepoStatus{},
       R"({"state":"idle","indexed_files":0,"total_files":0,"last_indexed_at":null,"error":null})"},
      {RepoStatus{IndexState::Indexing, 3, 10, t, std::nullopt},
       R"({"state":"indexing","indexed_files":3,"total_files":10,"last_indexed_at":"2025-01-02T03:04:05Z","error":null})"},
      {RepoStatus{IndexState::Idle, 10, 10, t + 120ms, std::nullopt},
       R"({"state":"idle","indexed_files":10,"total_files":10,"last_indexed_at":"2025-01-02T03:04:05.120Z","error":null})"},
      {RepoStatus{IndexState::Idle, 1, 1, t + 5us, std::nullopt},
       R"({"state":"idle","indexed_files":1,"total_files":1,"last_indexed_at":"2025-01-02T03:04:05.000005Z","error":null})"},
      {RepoStatus{IndexState::Error, 0, 4, std::nullopt, "open db: locked"},
       R"({"state":"error","indexed_files":0,"total_files":4,"last_indexed_at":null,"error":"open db: locked"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_status_to_json(c.status).dump(), c.json);
    // Merged into a generic value with other members, the order stays.
    nlohmann::ordered_json merged = c.status;
    // The assignment above goes through `to_json`. A member added later must come last, so the
    // expected text is the old one without its closing brace, then the new member and the brace
    // again.
    merged["repo"] = "/r/a";
    EXPECT_EQ(merged.dump(), c.json.substr(0, c.json.size() - 1) + R"(,"repo":"/r/a"})");
  }
}

// Gives each test its own directory and handle map. The map is shared with the engine, so a test
// can open a database through it and see the engine drop it.
class EngineTest : public platform::testing::RuntimeTest {
 protected:
  Task<std::shared_ptr<IndexEngine>> make_engine(std::vector<std::string> repos,
                                                 std::uint64_t cap_mb = 2048) {
    config::Settings snapshot = config::default_settings();
    snapshot.repos = std::move(repos);
    snapshot.vector_resident_cap_mb = cap_mb;
    // The live settings start as a copy of the same snapshot, so both sources agree when the
    // engine is created.
    auto settings = std::make_shared<SharedSettings>(snapshot);
    auto creating =
        IndexEngine::create(dir_.path() / "data", dir_.path() / "cache", snapshot, dbs_, settings);
    // `create` takes the snapshot by reference; awaiting it here keeps the local alive in this
    // frame until creation has finished.
    co_return co_await std::move(creating);
  }

  // Members are destroyed in reverse order, so this test's reference to the handle map goes before
  // the directory object does.
  store::testing::TempDir dir_;
  store::SharedDbHandleMap dbs_ = std::make_shared<store::DbHandleMap>();
};

TEST_F(EngineTest, CreateRegistersEveryConfiguredRepositoryIdle) {
  // The lambda is a temporary that lives until the `run` call ends, and the coroutine reaches its
  // captures through it, so the coroutine must finish within that call.
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/r/a/", "/r/b", "/r/a"};
    // A cap of 3 instead of the default 2048 shows that the snapshot's value arrives: 3 * 1048576
    // is 3145728 bytes.
    auto engine = co_await make_engine(std::move(repos), 3);
    auto all = co_await engine->all_statuses();
    EXPECT_EQ(all.size(), 2u);  // "/r/a/" and "/r/a" share one key
    EXPECT_EQ(all["/r/a"], RepoStatus{});
    EXPECT_EQ(all["/r/b"], RepoStatus{});
    auto index = co_await engine->vector_index->read();
    EXPECT_EQ(index->cap_bytes(), 3u * 1048576u);
  }());
}

TEST_F(EngineTest, RegisteringANewKeyStartsItsWatcherOnce) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/w/Configured"};
    auto engine = co_await make_engine(std::move(repos));
    std::vector<std::string> started;
    // The starter is called inside `register_repo`, which each line below awaits, so the vector is
    // complete when it is compared and needs no lock.
    engine->set_watch_starter([&started](const std::string& key) { started.push_back(key); });
    co_await engine->register_repo("/w/Configured/");  // watched since start-up
    co_await engine->register_repo("/w/Added/");
    co_await engine->register_repo("\\w\\Added");  // the same key
    co_await engine->register_repo("/w/Other");
    // Four calls give two starts: the first key was in the table from creation, and the third call
    // repeats the key of the second in another spelling.
    EXPECT_EQ(started, (std::vector<std::string>{"/w/Added", "/w/Other"}));
  }());
}

// Feeds trailing slashes, doubled slashes and backslashes through registering, querying and
// triggering; all must meet in the single key "/w/Repo".
TEST_F(EngineTest, EveryOperationNormalisesThePath) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{};
    auto engine = co_await make_engine(std::move(repos));
    EXPECT_FALSE(co_await engine->repo_status("/never/registered"));
    co_await engine->register_repo("/w/Repo/");
    co_await engine->register_repo("\\w\\Repo");  // the same key: changes nothing
    co_await engine->register_repo("/w/Repo//");
    auto all = co_await engine->all_statuses();
    EXPECT_EQ(all.size(), 1u);
    // The ASSERT macros of gtest leave by a plain `return`, which a coroutine may not contain,
    // hence the CO_ form.
    CO_ASSERT_TRUE(all.contains("/w/Repo"));
    auto s = co_await engine->repo_status("/w/Repo\\");
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, RepoStatus{});
    // Triggers carry the key.
    auto rx = engine->take_trigger_receiver();
    CO_ASSERT_TRUE(rx.has_value());
    // The first call moved the receiver out, so a second finds nothing, even while the first
    // receiver is still in use.
    EXPECT_FALSE(engine->take_trigger_receiver());
    EXPECT_TRUE(co_await engine->trigger_index("\\w\\Repo\\"));
    EXPECT_TRUE(co_await engine->trigger_rebuild("/w/Repo/"));
    // `try_recv` does not wait, so a message that was never sent fails the next check instead of
    // hanging the test.
    auto first = rx->try_recv();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->repo, "/w/Repo");
    EXPECT_FALSE(first->force_rebuild);
    EXPECT_FALSE(first->changes);
    auto second = rx->try_recv();
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->repo, "/w/Repo");
    EXPECT_TRUE(second->force_rebuild);
    EXPECT_FALSE(second->changes);
    EXPECT_FALSE(rx->try_recv());  // registering sent nothing
  }());
}

TEST_F(EngineTest, The257thTriggerWaitsUntilOneIsTaken) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{};
    auto engine = co_await make_engine(std::move(repos));
    auto rx = engine->take_trigger_receiver();
    CO_ASSERT_TRUE(rx.has_value());
    // Fills all 256 slots with nobody receiving. Each send must finish at once here; the key
    // carries the index so that the order can be checked later.
    for (std::size_t i = 0; i < TRIGGER_CHANNEL_CAPACITY; ++i) {
      Status s = co_await engine->trigger_index("/r/" + std::to_string(i));
      CO_ASSERT_TRUE(s.has_value());
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<Status>();
    // Captures nothing and takes shared pointers by value, so the spawned coroutine owns all it
    // uses, however long it stays suspended.
    auto extra = [](std::shared_ptr<IndexEngine> e, std::shared_ptr<std::atomic<bool>> d,
                    std::shared_ptr<Status> r) -> Task<void> {
      *r = co_await e->trigger_index("/r/extra");
      d->store(true);
    };
    auto task = extra(engine, done, result);
    platform::AbortHandle h = platform::spawn_abortable(ex(), std::move(task));
    // Gives the spawned task 50 turns, ample time to reach the full channel. If the send did not
    // wait, `done` would be true by now.
    for (int i = 0; i < 50; ++i) co_await yield_now();
    EXPECT_FALSE(done->load());
    EXPECT_FALSE(h.is_finished());
    // Taking one message frees one slot, which is all the waiting send needs. Messages leave in
    // the order they were sent, so the first out is "/r/0".
    auto taken = rx->try_recv();
    CO_ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->repo, "/r/0");
    co_await h.wait();
    EXPECT_TRUE(done->load());
    EXPECT_TRUE(result->has_value());
    // The waiting message went in last.
    std::string last;
    while (auto t = rx->try_recv()) last = t->repo;
    EXPECT_EQ(last, "/r/extra");
  }());
}

TEST_F(EngineTest, TriggersFailOnceTheWorkerIsGone) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{};
    auto engine = co_await make_engine(std::move(repos));
    std::vector<std::string> none;
    // Succeeds whatever the state of the channel, because an empty list never reaches a send.
    EXPECT_TRUE(co_await engine->trigger_all(none));  // nothing to send
    { auto rx = engine->take_trigger_receiver(); }    // the receiving side ends
    const std::vector<std::string> two{"/r/a", "/r/b"};
    std::vector<Status> results;
    results.push_back(co_await engine->trigger_index("/r/a"));
    results.push_back(co_await engine->trigger_rebuild("/r/a"));
    // The first path already fails, and `trigger_all` hands that error up unchanged, so the text
    // matches that of the single triggers.
    results.push_back(co_await engine->trigger_all(two));
    for (const Status& s : results) {
      CO_ASSERT_TRUE(!s.has_value());
      // The label set by the engine comes first and the cause after it, joined by a colon.
      EXPECT_EQ(s.error().full(), "trigger channel closed: channel closed");
    }
  }());
}

TEST_F(EngineTest, TriggerAllStopsAtTheFirstFailureInListOrder) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{};
    auto engine = co_await make_engine(std::move(repos));
    auto rx = engine->take_trigger_receiver();
    CO_ASSERT_TRUE(rx.has_value());
    // The list is deliberately not in alphabetical order, so that sending in list order differs
    // from sending in key order; "/r/b/" also has to lose its slash.
    std::vector<std::string> paths{"/r/b/", "/r/a", "/r/c"};
    EXPECT_TRUE(co_await engine->trigger_all(paths));
    std::vector<std::string> got;
    while (auto t = rx->try_recv()) got.push_back(t->repo);
    EXPECT_EQ(got, (std::vector<std::string>{"/r/b", "/r/a", "/r/c"}));
  }());
}

TEST_F(EngineTest, CancelReturnsTrueOnceThenFalse) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/r/a"};
    auto engine = co_await make_engine(std::move(repos));
    // Copies of a token share one cancelled flag, so this local shows what the engine does to the
    // copy it stores.
    platform::CancellationToken token;
    // Idle: false, and the token is left alone.
    co_await engine->set_cancel_token("/r/a", token);
    // The state is checked before the token map, so an idle repository keeps its token. It is this
    // same token that the successful cancel below takes out.
    EXPECT_FALSE(co_await engine->cancel_index("/r/a"));
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_FALSE(co_await engine->cancel_index("/r/never"));
    {
      // With no worker running, the test sets the state itself. The block releases the write lock
      // before `cancel_index` needs to read the table.
      auto table = co_await engine->statuses->write();
      (*table)["/r/a"].state = IndexState::Indexing;
    }
    EXPECT_TRUE(co_await engine->cancel_index("/r/a/"));
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_FALSE(co_await engine->cancel_index("/r/a"));  // the same job: its token is gone
    // Indexing without a token (the job has not recorded one yet, or has ended): false.
    platform::CancellationToken next;
    co_await engine->set_cancel_token("/r/a", next);
    // Clearing leaves the state at indexing but no token, so the call gets past the state check
    // and fails at the lookup.
    co_await engine->clear_cancel_token("/r/a");
    EXPECT_FALSE(co_await engine->cancel_index("/r/a"));
    EXPECT_FALSE(next.is_cancelled());
  }());
}

// The two counts follow different rules, so each gets a larger value and then a smaller one:
// indexed files keep 7 after 5, total files drop from 10 to 3.
TEST_F(EngineTest, ProgressAndBumpRules) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/r/a"};
    auto engine = co_await make_engine(std::move(repos));
    ProgressHandle h = engine->progress_handle("/r/a");
    co_await bump_indexed_files(h, 7);
    co_await bump_indexed_files(h, 5);  // never lowers
    co_await set_total_files(h, 10);
    co_await set_total_files(h, 3);  // assigns
    auto s = co_await engine->repo_status("/r/a");
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->indexed_files, 7u);
    EXPECT_EQ(s->total_files, 3u);
    co_await bump_indexed_files(h, 8);
    s = co_await engine->repo_status("/r/a");
    EXPECT_EQ(s->indexed_files, 8u);
    // A key that is missing gets the default status, then the count.
    ProgressHandle missing = engine->progress_handle("/r/new");
    co_await bump_indexed_files(missing, 4);
    ProgressHandle missing2 = engine->progress_handle("/r/new2");
    co_await set_total_files(missing2, 9);
    auto n = co_await engine->repo_status("/r/new");
    CO_ASSERT_TRUE(n.has_value());
    // Comparison covers every member. The unnamed `run` is 0 on both sides, which shows that
    // progress reports do not start a new run identity.
    EXPECT_EQ(*n, (RepoStatus{IndexState::Idle, 4, 0, std::nullopt, std::nullopt}));
    auto n2 = co_await engine->repo_status("/r/new2");
    CO_ASSERT_TRUE(n2.has_value());
    EXPECT_EQ(*n2, (RepoStatus{IndexState::Idle, 0, 9, std::nullopt, std::nullopt}));
    // Copies are independent of the table.
    s->indexed_files = 1000;
    EXPECT_EQ((co_await engine->repo_status("/r/a"))->indexed_files, 8u);
  }());
}

TEST_F(EngineTest, ConcurrentBumpsKeepTheLargest) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/r/a"};
    auto engine = co_await make_engine(std::move(repos));
    ProgressHandle h = engine->progress_handle("/r/a");
    std::vector<platform::AbortHandle> handles;
    // 37 and 200 share no factor, so i from 1 to 200 yields each value from 1 to 200 exactly once,
    // out of order. The maximum comes early, at i = 27 (999 % 200 + 1 = 200), and many smaller
    // bumps follow that must not lower it.
    for (std::uint64_t i = 1; i <= 200; ++i) {
      // Takes the handle by value because `bump_indexed_files` only refers to it; the copy in this
      // frame lives until the bump is done.
      auto bump = [](ProgressHandle p, std::uint64_t n) -> Task<void> { co_await bump_indexed_files(p, n); };
      auto t = bump(h, (i * 37) % 200 + 1);
      handles.push_back(platform::spawn_abortable(ex(), std::move(t)));
    }
    // Waiting for all tasks comes first, since the result is settled only once the last bump has
    // run.
    for (auto& x : handles) co_await x.wait();
    EXPECT_EQ((co_await engine->repo_status("/r/a"))->indexed_files, 200u);
  }());
}

TEST_F(EngineTest, RepoLocksAreOnePerKeyAndTakenAsPassed) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{};
    auto engine = co_await make_engine(std::move(repos));
    auto a1 = co_await engine->repo_lock("/r/a");
    auto a2 = co_await engine->lock_repo("/r/a");
    auto a3 = co_await engine->repo_lock("/r/a/");  // not normalised: another entry
    // The same key in the shard map gives another mutex, so loading a shard does not block on a
    // job that holds the repository's mutex.
    auto s1 = co_await engine->shard_lock("/r/a");
    EXPECT_EQ(a1.get(), a2.get());
    EXPECT_NE(a1.get(), a3.get());
    EXPECT_NE(a1.get(), s1.get());
    // The guard must stay in scope: the failed attempt through `a2` shows that both pointers lead
    // to one mutex only while it is held.
    auto held = a1->try_lock();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(a2->try_lock().has_value());
  }());
}

// A key with a NUL byte names no directory: no status entry at start-up or on registration, no
// watcher, and its triggers are dropped (the others still go out).
TEST_F(EngineTest, KeyWithNulIsNeitherRegisteredNorTriggered) {
  run([&]() -> Task<void> {
    // Built by appending, since a string made from a literal alone would stop at the NUL. The
    // result is six characters long: "/r/a", the NUL and "x".
    const std::string nul = std::string("/r/a") + '\0' + "x";
    std::vector<std::string> repos{"/r/a", nul};
    auto engine = co_await make_engine(std::move(repos));
    std::vector<std::string> started;
    engine->set_watch_starter([&started](const std::string& key) { started.push_back(key); });
    co_await engine->register_repo(nul);
    // A NUL at the very end counts as well, although the text before it would be a usable path.
    co_await engine->register_repo(std::string("/r/b") + '\0');
    auto all = co_await engine->all_statuses();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.contains("/r/a"));
    EXPECT_TRUE(started.empty());
    auto rx = engine->take_trigger_receiver();
    CO_ASSERT_TRUE(rx.has_value());
    EXPECT_TRUE(co_await engine->trigger_index(nul));
    EXPECT_TRUE(co_await engine->trigger_rebuild(nul));
    // The unusable path stands first, so the second trigger goes out only if dropping counts as
    // success and does not stop the list.
    std::vector<std::string> both{nul, "/r/a"};
    auto triggering = engine->trigger_all(std::move(both));
    EXPECT_TRUE(co_await std::move(triggering));
    auto first = rx->try_recv();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->repo, "/r/a");
    // Four triggers were asked for and one message arrived, so the three with the NUL left no
    // trace in the channel.
    EXPECT_FALSE(rx->try_recv());
  }());
}

TEST_F(EngineTest, ResetRepoStateKeepsTheEntryAndDropsTheShard) {
  run([&]() -> Task<void> {
    std::vector<std::string> repos{"/r/a"};
    auto engine = co_await make_engine(std::move(repos));
    {
      // Every member is moved away from its default, so one that the reset forgot would show up.
      // The lock is released at the end of the block; still held, it would make the reset below
      // wait without end.
      auto table = co_await engine->statuses->write();
      (*table)["/r/a"] = RepoStatus{IndexState::Error, 3, 4, time::utc_now(), "boom", 5};
    }
    {
      auto index = co_await engine->vector_index->write();
      std::vector<vector::VectorRow> rows{{"/r/a/x.rs", 1, 2, {1.0f, 0.0f}}};
      index->replace_repo_shard("/r/a", rows, {});
      // Proves the shard is there first; otherwise the check after the reset would hold for an
      // index that never had it.
      EXPECT_TRUE(index->is_resident("/r/a"));
    }
    co_await engine->reset_repo_state("/r/a/");
    auto s = co_await engine->repo_status("/r/a");
    CO_ASSERT_TRUE(s.has_value());
    RepoStatus reset;
    reset.run = 5;  // the run identity survives: a waiting caller still tells the next run apart
    EXPECT_EQ(*s, reset);
    {
      auto index = co_await engine->vector_index->read();
      EXPECT_FALSE(index->is_resident("/r/a"));
    }
    co_await engine->reset_repo_state("/r/none");  // not in the table: stays absent
    // Guards against a reset that inserts a default entry for a key it does not know.
    EXPECT_FALSE(co_await engine->repo_status("/r/none"));
  }());
}

// Plays a running job by hand, holding its mutex, token and state, and checks the order of a
// release: the token is cancelled first, the handle stays while the mutex is held, and it goes
// after that.
TEST_F(EngineTest, ReleaseWaitsForTheRunningJobThenDropsTheDatabase) {
  run([&]() -> Task<void> {
    const std::string repo = (dir_.path() / "repo").string();
    std::vector<std::string> repos{repo};
    auto engine = co_await make_engine(std::move(repos));
    // Opens through the same map the engine uses, so the entry that the release must remove
    // exists.
    auto opening = store::get_or_open_db(dbs_, engine->data_dir, repo, 0);
    auto db = co_await std::move(opening);
    CO_ASSERT_TRUE(db.has_value());
    // Observes the database without keeping it open. The test's own handle is reset next, as it
    // would otherwise hold the database open to the end.
    auto watch = store::testing::watch(*db);
    db->reset();
    // A job is running: it holds the repository's mutex and its token.
    auto job_mutex = co_await engine->repo_lock(repo);
    auto job_guard = co_await job_mutex->lock();
    platform::CancellationToken token;
    co_await engine->set_cancel_token(repo, token);
    {
      auto table = co_await engine->statuses->write();
      (*table)[repo].state = IndexState::Indexing;
    }
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto release = [](std::shared_ptr<IndexEngine> e, std::string path,
                      std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
      co_await e->close_repo_db(std::move(path));
      done->store(true);
    };
    // The trailing slash checks that releasing normalises the path too; the token, the status and
    // the handle are stored without it.
    auto task = release(engine, repo + "/", released);
    platform::AbortHandle h = platform::spawn_abortable(ex(), std::move(task));
    // Stops as soon as the token is cancelled, with 50 turns as a limit so that a failure ends the
    // test instead of hanging it.
    for (int i = 0; i < 50 && !token.is_cancelled(); ++i) co_await yield_now();
    EXPECT_TRUE(token.is_cancelled());
    // Further turns give the release the chance to run on too far; it must still be waiting,
    // because the job's mutex has not been let go.
    for (int i = 0; i < 20; ++i) co_await yield_now();
    EXPECT_FALSE(released->load());  // still waiting for the job
    {
      // The read lock lasts only for this block. Kept longer, it would block the release, which
      // needs the write lock to erase the entry.
      auto handles = co_await dbs_->read();
      EXPECT_TRUE(handles->contains(repo));
    }
    // Ends the pretended job; from here the release can take the mutex and finish.
    job_guard.unlock();
    co_await h.wait();
    EXPECT_TRUE(released->load());
    auto handles = co_await dbs_->read();
    EXPECT_FALSE(handles->contains(repo));
    // The database closes once the last blocking job of its schema migration (which an abort no
    // longer waits for) lets go of it.
    for (int i = 0; i < 1000 && !watch.expired(); ++i)
      co_await platform::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits at most 1000 times 10 ms, about ten seconds, so a handle that leaked
    // shows up here as a failure.
    EXPECT_TRUE(watch.expired());
  }());
}

}  // namespace
}  // namespace orvane::indexing

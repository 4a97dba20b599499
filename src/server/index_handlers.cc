#include "server/index_handlers.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base.h"
#include "config/config.h"
#include "server/addressing.h"
#include "store/store.h"

namespace orvane::server {
namespace {

namespace fs = std::filesystem;
using platform::http::Response;
using Json = nlohmann::ordered_json;

constexpr const char* kTarget = "orvaned::server";
constexpr const char* kStoreTarget = "orvaned::store";

Response json_reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Task<bool> is_configured(const AppState& state, const std::string& key) {
  auto live = co_await state.settings->read();
  co_return std::find(live->repos.begin(), live->repos.end(), key) != live->repos.end();
}

// The key of a configured repository named by the request, or the reply refusing it.
Task<std::expected<std::string, Response>> configured_key(const AppState& state, const RouteRequest& req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto check = is_configured(state, *key);
  if (!co_await std::move(check)) co_return std::unexpected(error_reply(404, "repo not found"));
  co_return std::move(*key);
}

Task<Response> trigger_one(std::shared_ptr<AppState> state, RouteRequest req, bool rebuild) {
  auto lookup = configured_key(*state, req);
  auto key = co_await std::move(lookup);
  if (!key) co_return std::move(key.error());
  Status sent;
  if (rebuild) {
    auto t = state->engine->trigger_rebuild(*key);
    sent = co_await std::move(t);
  } else {
    auto t = state->engine->trigger_index(*key);
    sent = co_await std::move(t);
  }
  if (!sent) {
    co_return error_reply(500,
                          std::string(rebuild ? "failed to trigger rebuild: " : "failed to trigger index: ") +
                              sent.error().full());
  }
  co_return json_reply(202, Json{{"status", "accepted"}});
}

}  // namespace

Task<Response> index_repo_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto t = trigger_one(std::move(state), std::move(req), false);
  co_return co_await std::move(t);
}

Task<Response> rebuild_repo_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto t = trigger_one(std::move(state), std::move(req), true);
  co_return co_await std::move(t);
}

Task<Response> cancel_index_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto lookup = configured_key(*state, req);
  auto key = co_await std::move(lookup);
  if (!key) co_return std::move(key.error());
  auto t = state->engine->cancel_index(*key);
  const bool cancelled = co_await std::move(t);
  co_return json_reply(200, Json{{"cancelled", cancelled}});
}

Task<Response> index_all_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  std::vector<std::string> repos;
  {
    auto live = co_await state->settings->read();
    repos = live->repos;
  }
  auto t = state->engine->trigger_all(std::move(repos));
  Status sent = co_await std::move(t);
  if (!sent) co_return error_reply(500, "failed to trigger index-all: " + sent.error().full());
  co_return json_reply(202, Json{{"status", "accepted"}});
}

Task<Response> repo_status_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto t = state->engine->repo_status(*key);
  auto status = co_await std::move(t);
  if (!status) co_return error_reply(404, "repo not found");
  co_return json_reply(200, indexing::repo_status_to_json(*status));
}

Task<Response> index_status_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto t = state->engine->all_statuses();
  const indexing::StatusMap all = co_await std::move(t);
  Json out = Json::array();
  for (const auto& [key, status] : all) {
    Json item = indexing::repo_status_to_json(status);
    item["repo"] = key;
    out.push_back(std::move(item));
  }
  co_return json_reply(200, out);
}

bool event_passes(const indexing::IndexEvent& event, const std::string& key) {
  return std::visit(
      [&](const auto& e) {
        if constexpr (requires { e.repo; }) {
          return e.repo == key;
        } else {
          return true;
        }
      },
      event.kind);
}

namespace {

using Received = indexing::EventReceiver::Item;

// The body of an event stream: passed events as "data:" messages, a keep-alive comment every
// interval (counted from the first read, whatever the traffic), for as long as the client stays.
Task<void> stream_events(std::shared_ptr<indexing::EventReceiver> rx, std::string key,
                         std::chrono::milliseconds interval, platform::http::StreamWriter& out) {
  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + interval;
  bool bus_open = true;
  for (;;) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      if (!co_await out.write(": keepalive\n\n")) co_return;
      next_tick += interval;
      continue;
    }
    const auto left = next_tick - now;
    if (!bus_open) {
      co_await platform::sleep_for(left);
      continue;
    }
    // The channel's timed receive: an event that arrives as the tick falls due is kept.
    auto receiving = rx->recv_for(left);
    const std::optional<Received> received = co_await std::move(receiving);
    if (!received) continue;  // the tick is due
    const Received* got = &*received;
    if (std::holds_alternative<platform::Lagged>(*got)) continue;
    if (std::holds_alternative<platform::Closed>(*got)) {
      bus_open = false;
      continue;
    }
    const auto& event = std::get<indexing::IndexEvent>(*got);
    if (!event_passes(event, key)) continue;
    std::string text;
    try {
      text = indexing::index_event_json_text(event);
    } catch (const std::exception&) {
      text.clear();
    }
    if (!co_await out.write("data: " + text + "\n\n")) co_return;
  }
}

}  // namespace

Task<Response> index_events_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  // Subscribed now: events from here on wait in the receiver until the body is read.
  auto rx = std::make_shared<indexing::EventReceiver>(indexing::subscribe_events(state->engine->event_bus));
  const auto interval = state->sse_keepalive;
  co_return Response::sse([rx, k = *key, interval](platform::http::StreamWriter& out) -> Task<void> {
    auto t = stream_events(rx, k, interval, out);
    co_await std::move(t);
  });
}

Task<Response> delete_index_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto decoded = decode_repo_id(req.param("repo_id"));
  if (!decoded) co_return std::move(decoded.error());
  const std::string key = *decoded;
  // Only a key that can be a repository's root has an index to retire: an empty key ("/" decodes
  // to it), a relative one or one that names no index directory would otherwise leave a
  // generation entry for a repository that cannot exist.
  if (!fs::path(key).is_absolute() || !repo_key::check_repo_key(key)) {
    co_return error_reply(400, "invalid repo_id encoding");
  }
  const auto flag = req.http.query_param("remove_repo");
  const bool remove_repo = flag && (*flag == "1" || *flag == "true");
  auto& engine = *state->engine;

  std::uint32_t old_gen = 0;
  {
    // One settings writer at a time, from reading the generation to installing the new one.
    auto writer_lock = config::settings_writer_lock().lock();
    auto writer = co_await std::move(writer_lock);
    auto gen_task = repo_generation_for(*state, key);
    old_gen = co_await std::move(gen_task);

    auto cancel = engine.cancel_index(key);
    co_await std::move(cancel);
    auto stop = store::stop_schema_migration(key);
    co_await std::move(stop);
    // The repository's lock waits for a running job to end, and is held until the new
    // generation is live: a queued run or a read cannot reopen the old directory meanwhile.
    auto lock_task = engine.repo_lock(key);
    auto repo_mutex = co_await std::move(lock_task);
    auto locking = repo_mutex->lock();
    auto repo_guard = co_await std::move(locking);
    // The store's open lock too, until the new generation is live: an opener that does not take
    // the repository's lock (a search loading the shard, an MCP call) reads the generation under
    // it, so it cannot register a handle of the old directory once the registry's is dropped.
    auto path_lock = store::db_path_locks(key);
    auto path_locking = path_lock->lock();
    auto path_guard = co_await std::move(path_locking);
    {
      auto map = co_await state->dbs->write();
      map->erase(key);
    }
    auto reset = engine.reset_repo_state(key);
    co_await std::move(reset);

    const std::uint32_t new_gen =
        old_gen == std::numeric_limits<std::uint32_t>::max() ? old_gen : old_gen + 1;
    auto snap = settings_snapshot(*state);
    config::Settings copy = co_await std::move(snap);
    copy.repo_generations[key] = new_gen;
    if (remove_repo) std::erase(copy.repos, key);
    const fs::path path = config::settings_path(state->home_dir);
    try {
      auto job = platform::spawn_blocking([path, copy] { return config::save_settings(path, copy); });
      auto saved = co_await std::move(job);
      if (!saved)
        co_return error_reply(500, "failed to persist index generation: " + saved.error().message());
    } catch (const std::exception& e) {
      co_return error_reply(500, std::string("internal error: ") + e.what());
    }
    auto live = co_await state->settings->write();
    live->repo_generations[key] = new_gen;
    if (remove_repo) std::erase(live->repos, key);
  }

  const fs::path old_dir = store::index_generation_dir(state->data_dir, key, old_gen);
  // Two keys may give one directory name: the old directory may be another configured
  // repository's live index, which this removal must leave alone.
  std::optional<std::string> other;
  {
    auto live = co_await state->settings->read();
    const std::map<std::string, std::uint32_t> generations(live->repo_generations.begin(),
                                                           live->repo_generations.end());
    other = store::other_repo_of_index_dir(state->data_dir, old_dir, key, live->repos, generations);
  }
  bool gone = false;
  if (other) {
    log::warn(kStoreTarget, "index directory not removed: it is the index directory of another repository",
              {{"path", old_dir}, {"repo", key}, {"owner", *other}});
  } else {
    store::RemoveHooks hooks;
    if (state->remove_retry_sleep) hooks.sleep = state->remove_retry_sleep;
    auto removing = store::remove_index_dir(state->data_dir, old_dir, key, hooks);
    gone = co_await std::move(removing);
  }
  if (gone) co_return json_reply(200, Json{{"status", "ok"}});
  co_return json_reply(
      200,
      Json{{"status", "pending"},
           {"message", "old index directory not fully removed yet; it will be reclaimed on next restart"}});
}

Task<void> start_added_repos(std::shared_ptr<AppState> state, std::vector<std::string> added) {
  for (const auto& repo : added) {
    // A folder that does not exist yet gets its status and its watcher too: the watcher walks it
    // once it appears. (A key with a NUL byte names no directory; the engine refuses it.)
    auto reg = state->engine->register_repo(repo);
    co_await std::move(reg);
    if (!platform::names_directory(repo)) continue;
    auto trig = state->engine->trigger_index(repo);
    Status sent = co_await std::move(trig);
    if (!sent) {
      log::warn(kTarget, "put_config: trigger_index failed for new repo",
                {{"repo", repo_key::normalize_repo_path(repo)}, {"error", sent.error().full()}});
    }
  }
}

void add_index_routes(Router& router) {
  router.add("POST", "/api/repos/:repo_id/index", index_repo_handler);
  router.add("DELETE", "/api/repos/:repo_id/index", delete_index_handler);
  router.add("POST", "/api/repos/:repo_id/rebuild", rebuild_repo_handler);
  router.add("POST", "/api/repos/:repo_id/cancel-index", cancel_index_handler);
  router.add("GET", "/api/repos/:repo_id/status", repo_status_handler);
  router.add("GET", "/api/repos/:repo_id/index-events", index_events_handler);
  router.add("POST", "/api/index-all", index_all_handler);
  router.add("GET", "/api/index-status", index_status_handler);
}

}  // namespace orvane::server

/*
 * Serves the endpoints that add a file to a repository's ignore list, remove one and show the
 * list. The two changing handlers check the request first, then take the repository's lock, open
 * its database and keep the lock until they return, so reading, editing and storing the list form
 * one unit. Ignoring a file also removes its rows and vectors, before the list is touched. Showing
 * the list takes no repository lock here. Each failing step returns at once with a finished error
 * response, leaving later steps undone.
 */
#include "server/ignore_handlers.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "llm/llm.h"
#include "platform/platform.h"
#include "server/addressing.h"
#include "store/store.h"

namespace orvane::server {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is written as U+FFFD; dump's default handling would throw. The ordered JSON type
// keeps fields in the order they were given.
Response json_reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Splits at both kinds of slash, whatever the platform: "/work//app/." gives "work" and "app". The
// views point into s, which must outlive the result.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // When no separator is left, end becomes s.size() and start moves one past it, which ends the
  // loop after the last part.
  while (start <= s.size()) {
    std::size_t end = s.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view part = s.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool is_drive(std::string_view c) {
  // The cast is needed because isalpha is undefined for negative char values.
  return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

bool same_component(std::string_view a, std::string_view b, bool first) {
  // Only the leading component can be a drive; later ones are compared byte for byte, even if they
  // look like "c:".
  if (first && is_drive(a) && is_drive(b)) {
    return std::tolower(static_cast<unsigned char>(a[0])) == std::tolower(static_cast<unsigned char>(b[0]));
  }
  return a == b;
}

// Tells "/work/app" from "work/app", which split into the same components. A drive counts only
// with a slash after it: "c:/x" is rooted, "c:x" is not.
bool rooted(std::string_view s) {
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return true;
  return s.size() >= 3 && is_drive(s.substr(0, 2)) && (s[2] == '/' || s[2] == '\\');
}

// The JSON body as the server's JSON extractor reads it, or its plain-text refusal.
std::expected<nlohmann::json, Response> json_body(const RouteRequest& req) {
  // The media type is checked before the body, so a missing or different type gets 415 even when
  // the body is malformed too.
  const auto ct = req.http.headers.get("content-type");
  if (!ct || !platform::is_json_media_type(*ct)) {
    return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto parsed = llm::parse_bounded_json<nlohmann::json>(req.http.body);
  if (!parsed)
    return std::unexpected(
        Response::text(400, "Failed to parse the request body as JSON: " + parsed.error()));
  return std::move(*parsed);
}

// A body that is no object, a missing field and a non-string value all give nullopt, so callers
// answer them alike. An empty string is returned as a value.
std::optional<std::string> path_field(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("path");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Both parameters are references used across a suspension; callers must keep them alive until the
// task is done.
Task<bool> is_configured(const AppState& state, const std::string& key) {
  auto live = co_await state.settings->read();
  co_return std::find(live->repos.begin(), live->repos.end(), key) != live->repos.end();
}

// Takes its arguments by value so that the coroutine's frame owns them through both awaits. The
// generation comes first because opening the handle needs it.
Task<Result<store::DbHandle>> open_current(std::shared_ptr<AppState> state, std::string key) {
  auto gen = repo_generation_for(*state, key);
  const std::uint32_t generation = co_await std::move(gen);
  auto open = store::get_or_open_db(state->dbs, state->data_dir, key, generation);
  co_return co_await std::move(open);
}

}  // namespace

// For key "c:\work\app" and path "C:/work/app/src/main.rs" the three key components match the
// first three of the path, and the other two are joined to "src/main.rs".
std::optional<std::string> relative_form(std::string_view path, std::string_view key) {
  const auto k = components(key);
  const auto p = components(path);
  // The size check also keeps p[i] in range in the loop below.
  if (rooted(key) != rooted(path) || p.size() < k.size()) return std::nullopt;
  for (std::size_t i = 0; i < k.size(); ++i) {
    // Whole components are compared, so "/work/application" does not count as inside "/work/app".
    if (!same_component(k[i], p[i], i == 0)) return std::nullopt;
  }
  std::string out;
  for (std::size_t i = k.size(); i < p.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += p[i];
  }
  return out;
}

Task<Response> ignore_file_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto body = json_body(req);
  if (!body) co_return std::move(body.error());
  auto path = path_field(*body);
  if (!path) co_return error_reply(400, "missing 'path' field");
  const auto rel = relative_form(*path, *key);
  if (!rel) co_return error_reply(400, "path is not inside repo");
  // The repository root itself yields "", which names no file and is refused.
  if (rel->empty()) co_return error_reply(400, "empty relative path");
  auto check = is_configured(*state, *key);
  if (!co_await std::move(check)) co_return error_reply(404, "repo not found");

  // The repository's mutex is fetched first, then locked. guard is not read again: its lifetime
  // holds the lock up to whichever co_return is reached.
  auto lock_task = state->engine->lock_repo(*key);
  auto repo_mutex = co_await std::move(lock_task);
  auto locking = repo_mutex->lock();
  auto guard = co_await std::move(locking);

  auto open = open_current(state, *key);
  auto db = co_await std::move(open);
  if (!db) co_return error_reply(500, "db: " + db.error().text());
  // Rows and vectors are addressed by the path as it was sent; the list gets the relative form.
  std::vector<std::string> files{*path};
  auto del = store::delete_files_data_bulk(*db, files);
  auto deleted = co_await std::move(del);
  // Returning here leaves the vectors and the list untouched.
  if (!deleted) co_return error_reply(500, "delete: " + deleted.error().text());
  {
    // The block releases write access to the vector index before the store is awaited again.
    auto vectors = co_await state->engine->vector_index->write();
    vectors->update_repo_files(*key, files, {});
  }
  auto read = store::get_ignored_paths(*db);
  auto list = co_await std::move(read);
  // A list that cannot be read is not overwritten: its stored entries would be lost.
  if (!list) co_return json_error("get ignored", list.error());
  // An entry already on the list is not added or written again, so repeating the request still
  // answers 200.
  if (std::find(list->begin(), list->end(), *rel) == list->end()) {
    list->push_back(*rel);
    auto write = store::set_ignored_paths(*db, std::move(*list));
    auto written = co_await std::move(write);
    if (!written) co_return error_reply(500, "set ignored: " + written.error().text());
  }
  co_return json_reply(200, Json{{"status", "ok"}, {"ignored", *rel}});
}

// The path is compared with the stored entries as it stands, so clients send the relative form,
// such as "src/main.rs", that ignoring returned. Deleted rows and vectors are not restored here.
Task<Response> unignore_file_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto body = json_body(req);
  if (!body) co_return std::move(body.error());
  auto path = path_field(*body);
  if (!path) co_return error_reply(400, "missing 'path' field");
  auto check = is_configured(*state, *key);
  if (!co_await std::move(check)) co_return error_reply(404, "repo not found");

  auto lock_task = state->engine->lock_repo(*key);
  auto repo_mutex = co_await std::move(lock_task);
  auto locking = repo_mutex->lock();
  auto guard = co_await std::move(locking);

  auto open = open_current(state, *key);
  auto db = co_await std::move(open);
  if (!db) co_return error_reply(500, "db: " + db.error().text());
  auto read = store::get_ignored_paths(*db);
  auto list = co_await std::move(read);
  if (!list) co_return json_error("get ignored", list.error());
  // Removes every equal entry. No match is no error: the unchanged list is written back and the
  // answer is 200.
  std::erase(*list, *path);
  auto write = store::set_ignored_paths(*db, std::move(*list));
  auto written = co_await std::move(write);
  if (!written) co_return error_reply(500, "set ignored: " + written.error().text());
  co_return json_reply(200, Json{{"status", "ok"}});
}

Task<Response> ignored_files_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  // A GET opens only what exists: a repository never indexed (or not configured) lists nothing.
  auto resolve = resolve_repo_db(*state, *key);
  auto db = co_await std::move(resolve);
  // Two layers: a failed result carries a finished response, while a successful one may hold an
  // empty handle, meaning there is no database to read.
  if (!db) co_return std::move(db.error());
  if (!*db) co_return json_reply(200, Json{{"paths", Json::array()}});
  auto read = store::get_ignored_paths(**db);
  auto list = co_await std::move(read);
  if (!list) co_return json_error("get ignored", list.error());
  co_return json_reply(200, Json{{"paths", *list}});
}

// The ":repo_id" segment must keep the name the handlers pass to req.param.
void add_ignore_routes(Router& router) {
  router.add("POST", "/api/repos/:repo_id/ignore-file", ignore_file_handler);
  router.add("POST", "/api/repos/:repo_id/unignore-file", unignore_file_handler);
  router.add("GET", "/api/repos/:repo_id/ignored-files", ignored_files_handler);
}

}  // namespace orvane::server

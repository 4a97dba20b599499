/*
 * Answers the read-only views of one repository's index: its statistics, files, the chunks of one
 * file, and the call graph. Each handler decodes the repository id into a key, resolves the
 * database for it, queries the store and shapes the rows into JSON, returning early with an error
 * response when one of these fails. A repository without a database is not a failure: the reply is
 * 200 with zero counts or empty lists.
 */
#include "server/view_handlers.h"

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/base.h"
#include "server/addressing.h"
#include "store/store.h"

namespace orvane::server {

namespace {

using Json = nlohmann::ordered_json;

// Paths and file contents may hold bytes that aren't valid UTF-8, on which `dump` throws by
// default. The `replace` handler writes the Unicode replacement character for them, so the reply
// can still be sent. The indent of -1 gives compact output.
Response json_reply(unsigned status, const Json& body) {
  return Response::json(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string path_text(const std::filesystem::path& p) {
  // Lossy conversion: invalid sequences are replaced when the JSON is written.
  return p.string();
}

// Used for indexed and unindexed repositories alike, so both replies have the same fields in the
// same order; `ordered_json` keeps the order of assignment. `dim`, `status` and `last` are passed
// as JSON values because each may be null.
Json stats_json(const std::string& key, std::int64_t files, std::int64_t chunks, std::int64_t symbols,
                const std::string& model, Json dim, const std::string& db_path, Json status, Json last) {
  Json j;
  j["repo"] = key;
  j["files"] = files;
  j["chunks"] = chunks;
  j["symbols"] = symbols;
  j["embedding_model"] = model;
  j["embedding_dim"] = std::move(dim);
  j["db_path"] = db_path;
  j["status"] = std::move(status);
  j["last_indexed_at"] = std::move(last);
  return j;
}

}  // namespace

// Works on the text alone and never touches the file system. The file must be the key itself or
// continue it with a separator: for the key "/a/repo", "/a/repo/x.c" passes and "/a/repo2/x.c"
// does not, though it begins with the same characters.
bool file_within_repo(std::string_view file, std::string_view key) {
  // No "." or ".." component, whichever separator delimits it.
  std::size_t start = 0;
  // In "a/.." the first pass sees "a" and moves `start` to 2, the second sees ".." and refuses.
  // The `<=` allows a last pass over the empty part after a trailing separator; then `start`
  // exceeds the size and the loop ends.
  while (start <= file.size()) {
    std::size_t end = file.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view part = file.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  // Without this, a key ending in a separator would demand a second one in the file. The key "/"
  // becomes empty, and "/x" still passes because its first character is a separator.
  if (!key.empty() && (key.back() == '/' || key.back() == '\\')) key.remove_suffix(1);
  if (file == key) return true;
  // The size comparison comes first, so reading the character at `key.size()` stays in range.
  return file.size() > key.size() && file.starts_with(key) &&
         (file[key.size()] == '/' || file[key.size()] == '\\');
}

Task<Response> index_stats_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto resolve = resolve_repo_db(*state, *key);
  auto db = co_await std::move(resolve);
  if (!db) co_return std::move(db.error());
  // `db` has two layers: the outer one holds a failure with its response, the inner one is empty
  // when the repository has no database. In that case the path is still worked out from the data
  // directory, key and generation, so the reply names a directory even though nothing is indexed.
  if (!*db) {
    auto snap = settings_snapshot(*state);
    const config::Settings settings = co_await std::move(snap);
    auto gen = repo_generation_for(*state, *key);
    const std::uint32_t generation = co_await std::move(gen);
    const std::string dir = path_text(store::index_generation_dir(state->data_dir, *key, generation));
    co_return json_reply(
        200, stats_json(*key, 0, 0, 0, settings.embedding.model, nullptr, dir, "not_indexed", nullptr));
  }
  const store::DbHandle handle = **db;
  // The file count is asked for by key, while the chunk and symbol counts cover the whole database
  // behind the handle. The queries run one after another, and the first that fails ends the reply.
  auto t1 = store::count_indexed_files(handle, *key);
  auto files = co_await std::move(t1);
  if (!files) co_return json_error("count files", files.error());
  auto t2 = store::count_chunks(handle);
  auto chunks = co_await std::move(t2);
  if (!chunks) co_return json_error("count chunks", chunks.error());
  auto t3 = store::count_symbols(handle);
  auto symbols = co_await std::move(t3);
  if (!symbols) co_return json_error("count symbols", symbols.error());
  auto t4 = store::sample_embedding_dim(handle);
  auto dim = co_await std::move(t4);
  if (!dim) co_return json_error("sample embedding dim", dim.error());
  auto t5 = state->engine->repo_status(*key);
  const auto status = co_await std::move(t5);
  // Both stay null unless the engine has a status for this key, and the time also stays null when
  // that status records none.
  Json status_json = nullptr;
  Json last_json = nullptr;
  if (status) {
    status_json = std::string(indexing::index_state_name(status->state));
    if (status->last_indexed_at) last_json = time::format_rfc3339(*status->last_indexed_at);
  }
  auto gen = repo_generation_for(*state, *key);
  const std::uint32_t generation = co_await std::move(gen);
  const std::string dir = path_text(store::index_generation_dir(state->data_dir, *key, generation));
  auto snap = settings_snapshot(*state);
  // The model name is the one configured now, whereas the dimension comes from the index database.
  const config::Settings settings = co_await std::move(snap);
  co_return json_reply(200, stats_json(*key, *files, *chunks, *symbols, settings.embedding.model, *dim, dir,
                                       std::move(status_json), std::move(last_json)));
}

Task<Response> list_files_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto resolve = resolve_repo_db(*state, *key);
  auto db = co_await std::move(resolve);
  if (!db) co_return std::move(db.error());
  if (!*db) co_return json_reply(200, Json{{"files", Json::array()}, {"truncated", false}});
  std::optional<std::string> filter;
  for (const auto& [name, value] : req.http.query) {
    if (name == "filter") filter = value;  // the last occurrence counts
  }
  // "?filter=" with no value lists everything, as if the parameter were absent.
  if (filter && filter->empty()) filter.reset();
  auto t = store::files_page(**db, *key, filter, store::FILES_PAGE_CAP);
  auto rows = co_await std::move(t);
  if (!rows) co_return json_error("list files", rows.error());
  Json files = Json::array();
  for (const auto& r : *rows) {
    Json row;
    row["path"] = r.path;
    row["mtime"] = r.mtime;
    row["size"] = r.size;
    // A negative count is raised to 0 before the cast; otherwise -1 would appear as
    // 18446744073709551615.
    row["chunks"] = static_cast<std::uint64_t>(r.chunk_count > 0 ? r.chunk_count : 0);
    files.push_back(std::move(row));
  }
  // A page that reaches the cap counts as truncated, so a listing of exactly that many files
  // reports true too.
  const bool truncated = rows->size() >= store::FILES_PAGE_CAP;
  Json out;
  out["files"] = std::move(files);
  out["truncated"] = truncated;
  co_return json_reply(200, out);
}

// The query string is checked before the repository id, so a request with both wrong is told about
// `file`. A repeated `file` is refused, unlike a repeated `filter` in the file list, and a missing
// or repeated one is answered in plain text, not JSON.
Task<Response> list_chunks_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  std::optional<std::string> raw;
  for (const auto& [name, value] : req.http.query) {
    if (name != "file") continue;
    if (raw) co_return Response::text(400, "Failed to deserialize query string: duplicate field `file`");
    raw = value;
  }
  if (!raw) co_return Response::text(400, "Failed to deserialize query string: missing field `file`");
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  // Trimmed before the checks, so a value of spaces alone counts as missing. The trimmed text is
  // also what the query uses and the reply returns.
  const std::string file(text::trim_unicode(*raw));
  if (file.empty()) co_return error_reply(400, "missing 'file' query parameter");
  // The chunk query below gets the path without the key, so this check is what ties the file to
  // the requested repository.
  if (!file_within_repo(file, *key)) co_return error_reply(400, "file is not within the requested repo");
  auto resolve = resolve_repo_db(*state, *key);
  auto db = co_await std::move(resolve);
  if (!db) co_return std::move(db.error());
  Json chunks = Json::array();
  if (*db) {
    auto t = store::chunks_for_file(**db, file);
    auto rows = co_await std::move(t);
    if (!rows) co_return json_error("list chunks", rows.error());
    for (const auto& r : *rows) {
      Json c;
      c["line_start"] = r.line_start;
      c["line_end"] = r.line_end;
      c["content"] = r.content;
      c["embedding_dim"] = r.embedding_dim;
      // Both branches are wrapped in `Json` to give the conditional one type; a chunk without a
      // symbol is written as null.
      c["symbol"] = r.symbol ? Json(*r.symbol) : Json(nullptr);
      chunks.push_back(std::move(c));
    }
  }
  Json out;
  out["file"] = file;
  out["chunks"] = std::move(chunks);
  co_return json_reply(200, out);
}

Task<Response> call_graph_handler(std::shared_ptr<AppState> state, RouteRequest req) {
  auto key = decode_repo_id(req.param("repo_id"));
  if (!key) co_return std::move(key.error());
  auto resolve = resolve_repo_db(*state, *key);
  auto db = co_await std::move(resolve);
  if (!db) co_return std::move(db.error());
  Json nodes = Json::array();
  Json edges = Json::array();
  bool truncated = false;
  if (*db) {
    // The limits bound the graph inside the store, which also reports whether they cut it; the
    // handler only passes that flag on.
    auto t = store::call_graph(**db, store::GRAPH_EDGE_LIMIT, store::GRAPH_NODE_LIMIT);
    auto graph = co_await std::move(t);
    if (!graph) co_return json_error("build graph", graph.error());
    for (const auto& n : graph->nodes) {
      Json j;
      j["id"] = n.id;
      j["name"] = n.name;
      j["kind"] = n.kind;
      j["file"] = n.file;
      j["line_start"] = n.line_start;
      j["line_end"] = n.line_end;
      nodes.push_back(std::move(j));
    }
    for (const auto& e : graph->edges) {
      Json j;
      j["source"] = e.source;
      j["target"] = e.target;
      edges.push_back(std::move(j));
    }
    truncated = graph->truncated;
  }
  Json out;
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  out["truncated"] = truncated;
  co_return json_reply(200, out);
}

// The capture must be called "repo_id" in each pattern, since the handlers ask for it by that name
// and would get an empty string otherwise.
void add_view_routes(Router& router) {
  router.add("GET", "/api/repos/:repo_id/index-stats", index_stats_handler);
  router.add("GET", "/api/repos/:repo_id/files", list_files_handler);
  router.add("GET", "/api/repos/:repo_id/chunks", list_chunks_handler);
  router.add("GET", "/api/repos/:repo_id/graph", call_graph_handler);
}

}  // namespace orvane::server

/*
 * Answers retrieval tool calls with plain text, either from a whole repository or from one file.
 * `Bodies` copies the settings afresh for each call and passes that snapshot down. Repository
 * requests go through `ensure_repo_indexed`, which may register the workspace, trigger indexing
 * and wait before `run_codebase_query` searches; file requests do none of that and rank the chunks
 * already stored. Expected failures are returned as the answer text instead of being thrown.
 * Database handles are kept in narrow scopes, and source lines are re-read on blocking workers.
 */
#include "mcp/bodies.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/base.h"
#include "config/config.h"
#include "embedding/embedding.h"
#include "llm/llm.h"
#include "mcp/paths.h"
#include "mcp/wait.h"
#include "platform/platform.h"
#include "query/query.h"
#include "store/store.h"

namespace orvane::mcp {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "orvaned::mcp";
constexpr std::string_view kWorkspaceRequired =
    "Error: workspace_full_path is required. Pass the full path to the workspace (repository) root "
    "directory.";
constexpr std::string_view kNoEmbeddingKeys =
    "Error: no embedding API keys configured. Add a Voyage AI key in the Orvane UI first.";
// The longest index wait honoured; larger settings are clamped so the deadline cannot overflow.
constexpr std::uint64_t kMaxWaitSecs = 10ull * 365 * 24 * 3600;

// Matches exact text, so a key has to be in the same normalised form as the list's entries to be
// found.
bool contains(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// A repository without a status yields a default `StatusView`, so `decide_start` and the wait loop
// receive one type in either case.
StatusView to_view(const std::optional<indexing::RepoStatus>& status) {
  StatusView v;
  if (!status) return v;
  switch (status->state) {
    case indexing::IndexState::Idle:
      v.state = RepoState::kIdle;
      break;
    case indexing::IndexState::Indexing:
      v.state = RepoState::kIndexing;
      break;
    case indexing::IndexState::Error:
      v.state = RepoState::kError;
      break;
  }
  // Copied for each state, not just for errors: `run` is the identity by which the wait loop tells
  // one indexing run from another.
  v.error = status->error;
  v.run = status->run;
  return v;
}

// Accepts only a prefix made up entirely of digits: "12: int x;" gives 12, while ": x", "a1: x"
// and a number too large for 32 bits give nothing.
std::optional<std::uint32_t> line_number_of(std::string_view line) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + colon, n);
  if (ec != std::errc() || ptr != line.data() + colon) return std::nullopt;
  return n;
}

// The line numbers of the first and last of a block's numbered lines, when both carry one and
// they are in order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> numbered_range(std::string_view content) {
  if (content.empty()) return std::nullopt;
  const std::size_t first_nl = content.find('\n');
  const std::string_view first = content.substr(0, first_nl);
  std::string_view last = content;
  // Text ending in a newline leaves `last` empty; that carries no number, so the whole block
  // counts as unnumbered.
  if (const std::size_t nl = content.rfind('\n'); nl != std::string_view::npos) last = content.substr(nl + 1);
  auto a = line_number_of(first);
  auto b = line_number_of(last);
  // A single line such as "12: x" is both first and last and gives the range 12 to 12.
  if (!a || !b || *b < *a) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Numbers found in the text win over the range passed in, so the block's range matches what is
// displayed. Text running from "41: " to "44: " with a passed range of 40 to 60 becomes 41 to 44.
ResultBlock snippet_block(const std::string& file, std::string text, std::uint32_t line_start,
                          std::uint32_t line_end) {
  if (auto r = numbered_range(text)) {
    line_start = r->first;
    line_end = r->second;
  }
  return make_block(file, std::move(text), line_start, line_end);
}

// Adds `key` to the settings file (read afresh) and, once the file holds it, to the settings in
// memory, so that the index worker accepts it; then registers it with the engine.
platform::Task<void> auto_add(const ToolContext& ctx, std::string key) {
  {
    // Held across load, append and save, so that another writer taking the same lock cannot save
    // in between and have its change overwritten by this one.
    auto locking = config::settings_writer_lock().lock();
    auto writer = co_await std::move(locking);
    const fs::path home = ctx.home_dir;
    auto loading = platform::spawn_blocking([home] { return config::load_settings(home); });
    auto loaded = co_await std::move(loading);
    // Becomes true only when the file is known to hold the key, either already or after a
    // successful save; a failed load or save leaves the settings in memory untouched.
    bool in_file = false;
    if (!loaded) {
      log::warn(kTarget, "failed to read settings.json for auto-add",
                {{"repo", key}, {"error", loaded.error().message()}});
    } else if (contains(loaded->repos, key)) {
      in_file = true;
    } else {
      config::Settings next = std::move(*loaded);
      next.repos.push_back(key);
      next.version = 8;
      const fs::path path = config::settings_path(home);
      auto saving = platform::spawn_blocking([path, next] { return config::save_settings(path, next); });
      auto saved = co_await std::move(saving);
      if (!saved) {
        log::warn(kTarget, "failed to persist auto-added repo to settings.json",
                  {{"repo", key}, {"error", saved.error().message()}});
      } else {
        in_file = true;
      }
    }
    if (in_file && ctx.settings) {
      auto writing = ctx.settings->write();
      auto live = co_await std::move(writing);
      // Checked again because the list in memory can differ from the one just read from the file;
      // this avoids a duplicate entry.
      if (!contains(live->repos, key)) live->repos.push_back(key);
    }
  }
  // Runs after the writer lock is released, and also when the settings file could not be read or
  // saved.
  auto registering = ctx.engine->register_repo(key);
  co_await std::move(registering);
}

// Both parameters are taken by value: the coroutine frame then owns them, and they stay valid
// across the suspension even if the caller's originals are gone.
platform::Task<StatusView> read_status_view(std::shared_ptr<indexing::IndexEngine> engine, std::string key) {
  auto looking = engine->repo_status(std::move(key));
  std::optional<indexing::RepoStatus> status = co_await std::move(looking);
  co_return to_view(status);
}

}  // namespace

// Returns a copy so that the read guard ends with this coroutine; callers can then index, wait and
// query for a long time without blocking writers of the settings.
platform::Task<config::Settings> settings_snapshot(indexing::SharedSettings& settings) {
  auto reading = settings.read();
  auto guard = co_await std::move(reading);
  config::Settings copy = *guard;
  co_return copy;
}

// Puts the filters in front of the request as space-separated tokens. Kind "function", language
// "cpp" and path "src" with the request "open file" give "kind:function lang:cpp path:src open
// file". Without filters the request passes through unchanged.
std::string build_query_text(const CodebaseRetrievalArgs& args) {
  std::vector<std::string> tokens;
  if (args.filter_kind) {
    for (const std::string& k : *args.filter_kind) tokens.push_back("kind:" + k);
  }
  if (args.filter_lang) {
    for (const std::string& l : *args.filter_lang) tokens.push_back("lang:" + l);
  }
  if (args.filter_path && !args.filter_path->empty()) tokens.push_back("path:" + *args.filter_path);
  if (tokens.empty()) return args.information_request;
  std::string out;
  for (const std::string& t : tokens) {
    out += t;
    out += ' ';
  }
  out += args.information_request;
  return out;
}

// Decides from the stored chunk count and timestamp whether the index can be used as it is. An
// empty index is never fresh; a filled one whose timestamp is missing, unreadable or not in the
// past is treated as fresh, and `ensure_repo_indexed` passes the timestamp's validity to
// `decide_start` separately.
bool index_is_fresh(std::uint64_t chunk_count, const std::optional<std::string>& last_indexed_at,
                    std::uint64_t stale_after_days, time::UtcTime now) {
  if (chunk_count == 0) return false;
  if (!last_indexed_at) return true;
  auto at = time::parse_rfc3339(*last_indexed_at);
  if (!at) return true;
  if (*at >= now) return true;
  // The window in seconds, saturated; an age beyond the range of the clock is stale.
  const std::uint64_t max_days = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 86400;
  // The day count is clamped before the multiplication, so a huge setting cannot overflow the
  // signed seconds.
  const std::int64_t window_s = static_cast<std::int64_t>(std::min(stale_after_days, max_days)) * 86400;
  std::int64_t age_ns = 0;
  // The difference is in nanoseconds, and 64 bits cover roughly 292 years; a larger gap overflows
  // and is reported as stale.
  if (__builtin_sub_overflow(now.time_since_epoch().count(), at->time_since_epoch().count(), &age_ns)) {
    return false;  // older than the clock can tell
  }
  const std::chrono::nanoseconds age(age_ns);
  const auto age_s = std::chrono::duration_cast<std::chrono::seconds>(age);
  // Whole seconds decide unless they equal the window, when any remaining fraction makes the index
  // stale. With a one-day window, an age of exactly 86400 s is fresh and one nanosecond more is
  // not.
  if (age_s.count() != window_s) return age_s.count() < window_s;
  return age - age_s == std::chrono::nanoseconds::zero();
}

ResultBlock hit_to_block(const query::QueryHit& hit) {
  std::uint32_t start = hit.line_start;
  std::uint32_t end = hit.line_end;
  // Line numbers embedded in the content replace the hit's own range when they are usable;
  // otherwise the stored range stands.
  if (auto r = numbered_range(hit.content)) {
    start = r->first;
    end = r->second;
  }
  return make_block(hit.file, hit.content, start, end, hit.callers, hit.caller_names, hit.callees,
                    hit.callee_names);
}

// Scores each row by cosine similarity and keeps its index into `rows`, so the chunks themselves
// are not copied. For q = (3, 4) and e = (4, 3) the score is 24 / (5 * 5) = 0.96.
std::vector<ScoredRow> cosine_score(const std::vector<float>& q,
                                    const std::vector<store::FileChunkRow>& rows) {
  std::vector<ScoredRow> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<float>& e = rows[i].embedding;
    // Rows without an embedding are dropped, so the result can be shorter than `rows` and must be
    // mapped back through the stored index.
    if (e.empty()) continue;
    float score = 0.0f;
    // A vector of another length cannot be compared and keeps the score 0, yet the row remains a
    // candidate.
    if (e.size() == q.size()) {
      float dot = 0.0f, nq = 0.0f, nr = 0.0f;
      for (std::size_t k = 0; k < q.size(); ++k) {
        dot += q[k] * e[k];
        nq += q[k] * q[k];
        nr += e[k] * e[k];
      }
      // A zero vector has no direction; without this test the division would yield NaN.
      score = (nq == 0.0f || nr == 0.0f) ? 0.0f : dot / (std::sqrt(nq) * std::sqrt(nr));
    }
    out.push_back(ScoredRow{score, i});
  }
  return out;
}

std::vector<std::string> number_snippet_lines(const query::CandidateHit& c) {
  std::vector<std::string> out;
  std::string_view text = c.content;
  std::uint64_t n = c.line_start;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(std::to_string(n++) + ": " + std::string(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void sort_by_score(std::vector<ScoredRow>& rows) {
  // NaN scores last and equal among themselves: a strict weak order for any score.
  std::stable_sort(rows.begin(), rows.end(), [](const ScoredRow& a, const ScoredRow& b) {
    // Without the NaN tests, NaN would compare as equivalent to every score, which breaks the
    // ordering `stable_sort` requires. Ties keep their order in the input.
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });
}

// Gives the reranker up to four candidates per requested result. With `top_k` 5, 30 scored rows
// give a pool of 20 and 12 rows give 12. The product saturates instead of wrapping for a very
// large `top_k`.
std::size_t file_pool_size(std::size_t scored, std::uint64_t top_k) {
  const std::uint64_t bound = top_k > std::numeric_limits<std::uint64_t>::max() / 4
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : top_k * 4;
  return static_cast<std::size_t>(std::min<std::uint64_t>(scored, bound));
}

// Validates the workspace, adds it if it is new, inspects its index, then queries at once,
// triggers a run, waits, or combines these as `decide_start` says. The arguments are taken by
// value because the work spans many suspensions. `snapshot` is not refreshed after an auto-add,
// which is why the generation is looked up in the live settings.
platform::Task<std::string> ensure_repo_indexed(ToolContext ctx, config::Settings snapshot,
                                                std::string query_text, std::string workspace) {
  const std::string_view trimmed = text::trim_unicode(workspace);
  if (trimmed.empty()) co_return std::string(kWorkspaceRequired);
  const std::string key = repo_key::normalize_repo_path(trimmed);
  const std::string missing = "Error: workspace '" + key + "' does not exist or is not a directory.";
  // A key that cannot name a directory is refused before anything is opened or written for it,
  // also when the settings hold it.
  if (!indexing::can_name_repo(key)) co_return missing;

  if (!contains(snapshot.repos, key)) {
    // A path of separators alone has the empty key: it names the filesystem root.
    const std::string dir_text = key.empty() ? std::string(trimmed) : key;
    if (!platform::names_directory(dir_text)) co_return missing;
    const fs::path dir(dir_text);
    // The location is checked before `auto_add`, so a refused directory reaches neither the
    // settings file nor the engine.
    if (auto allowed = check_auto_add_workspace(dir, ctx.home_dir, ctx.data_dir, ctx.embeddings_dir);
        !allowed) {
      co_return "Error: " + allowed.error().text();
    }
    auto adding = auto_add(ctx, key);
    co_await std::move(adding);
  }

  // Comes after the auto-add, so a new workspace has already been passed to the engine when this
  // error is returned.
  if (snapshot.embedding.api_keys.empty()) co_return std::string(kNoEmbeddingKeys);

  // Opened in the generation of now (not the snapshot's, which an index removal may have moved
  // on), and held only for the two reads: a removal meanwhile must find the directory free.
  std::uint64_t chunks = 0;
  std::optional<std::string> last;
  {
    auto opening = store::get_or_open_current_db(ctx.dbs, ctx.data_dir, key,
                                                 indexing::live_generation(ctx.settings, key));
    auto db = co_await std::move(opening);
    if (!db) co_return "Error: could not open index database: " + db.error().text();
    auto counting = store::count_chunks(*db);
    auto counted = co_await std::move(counting);
    // A failed count is treated like an empty index, which makes `index_is_fresh` return false
    // instead of ending the request.
    chunks = counted && *counted > 0 ? static_cast<std::uint64_t>(*counted) : 0;
    auto reading = store::get_index_meta(*db, "last_indexed_at");
    auto meta = co_await std::move(reading);
    if (meta) last = *meta;
  }
  // `index_is_fresh` also returns true for a missing or unreadable timestamp; this flag lets
  // `decide_start` tell that case from a timestamp that was really checked.
  const bool last_valid = last && time::parse_rfc3339(*last).has_value();
  const bool fresh = index_is_fresh(chunks, last, snapshot.mcp_stale_after_days, time::utc_now());

  auto looking = read_status_view(ctx.engine, key);
  const StatusView status = co_await std::move(looking);
  const StartAction action = decide_start(status, fresh, last_valid);

  std::string prefix;
  if (action == StartAction::kTriggerThenQuery || action == StartAction::kTriggerThenWait) {
    auto triggering = ctx.engine->trigger_index(key);
    (void)co_await std::move(triggering);  // a closed channel is passed over
  }
  if (action == StartAction::kWait || action == StartAction::kTriggerThenWait) {
    // Our own trigger counts as a queued run until a run of another identity shows.
    std::optional<std::uint64_t> triggered_after;
    // `status` was read before the trigger, so this is the identity of the earlier run; the wait
    // loop needs it to recognise the new one.
    if (action == StartAction::kTriggerThenWait) triggered_after = status.run;
    const auto wait_secs = std::chrono::seconds(std::min(snapshot.mcp_index_wait_secs, kMaxWaitSecs));
    std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
    SleepFn sleep = ctx.sleep;
    if (!sleep) sleep = [](std::chrono::milliseconds d) { return platform::sleep_for(d); };
    // Captures the engine pointer and the key by value, so each poll asks for the current status
    // without relying on this function's locals.
    ReadStatusFn read = [engine = ctx.engine, key] { return read_status_view(engine, key); };
    auto waiting =
        run_wait_loop(fresh, wait_secs, triggered_after, std::move(now), std::move(sleep), std::move(read));
    const WaitOutcome out = co_await std::move(waiting);
    // When `query` is false, `text` is the complete answer; otherwise it is put in front of the
    // search result.
    if (!out.query) co_return out.text;
    prefix = out.text;
  }
  auto querying = run_codebase_query(ctx, std::move(snapshot), std::move(query_text), key);
  std::string answer = co_await std::move(querying);
  co_return prefix + answer;
}

// Runs the search for a repository that `ensure_repo_indexed` has prepared and renders the hits.
// The result is either the rendered blocks or a single message.
platform::Task<std::string> run_codebase_query(ToolContext ctx, config::Settings snapshot,
                                               std::string query_text, std::string key) {
  auto embedder = embedding::VoyageClient::create(snapshot.embedding.model, snapshot.embedding.api_keys,
                                                  snapshot.embedding.voyage_base_url);
  if (!embedder) co_return "Error: failed to create embedding client: " + embedder.error().text();

  query::QueryInput input;
  input.query = query_text;
  input.top_k = CODEBASE_TOP_K;
  input.scope = key;
  // Clamped to the 32-bit signed maximum, because the setting is an unsigned 64-bit value and
  // could otherwise be far out of range for a duration.
  input.shard_wait = std::chrono::seconds(
      std::min<std::uint64_t>(snapshot.mcp_index_wait_secs, static_cast<std::uint64_t>(INT32_MAX)));
  input.engine = ctx.engine;
  input.db = ctx.dbs;
  input.embedder = std::make_shared<const embedding::VoyageClient>(std::move(*embedder));
  input.llm = llm::llm_client_from_config(snapshot.llm);
  input.rerank_min_prune_lines = snapshot.llm.rerank_min_prune_lines;
  input.agentic_rag_max_turns = snapshot.llm.agentic_rag_max_turns;
  input.agentic_rag_max_chunk_chars = snapshot.llm.agentic_rag_max_chunk_chars;
  input.agentic_rag = snapshot.llm.agentic_rag;
  auto running = query::run_query(std::move(input));
  auto response = co_await std::move(running);
  if (!response) co_return "Error: query failed: " + response.error().text();

  if (!response->results.empty()) {
    std::vector<ResultBlock> blocks;
    blocks.reserve(response->results.size());
    for (const query::QueryHit& hit : response->results) blocks.push_back(hit_to_block(hit));
    // Merged blocks are re-read beneath the repository root, no link followed.
    auto merging = platform::spawn_blocking([blocks = std::move(blocks), key]() mutable {
      const platform::RepoFileReader reader(query::lines_reader_options(key));
      // Overlapping hits are merged before the split, and generated blocks are then appended
      // behind the others, so ordinary source comes first in the list given to `render_blocks`.
      auto [plain, generated] =
          partition_generated_blocks(merge_overlapping_blocks(std::move(blocks), &reader));
      for (ResultBlock& b : generated) plain.push_back(std::move(b));
      return render_blocks(std::move(plain));
    });
    co_return co_await std::move(merging);
  }
  const auto& rr = response->rerank;
  // An empty result gets the "no relevant code" text only if the reranker really answered: no
  // fallback, no skip and a non-empty response. Otherwise nothing judged the relevance, and the
  // plain message below is used.
  if (rr && !rr->fallback_used && !rr->skip_reason && !rr->raw_response.empty()) {
    co_return std::string(kNoRelevantCodeText);
  }
  co_return "No results found for: " + query_text;
}

// Ranks the stored chunks of one file against the request: cosine similarity picks a pool, the
// reranker orders it, and the best `top_k` positions are rendered. It never adds a workspace or
// starts indexing, so an unindexed file gets a message.
platform::Task<std::string> run_file_retrieval(ToolContext ctx, config::Settings snapshot,
                                               std::string workspace, std::string file_path,
                                               std::string information_request, std::uint64_t top_k) {
  const std::string_view ws = text::trim_unicode(workspace);
  if (ws.empty()) co_return std::string("Error: workspace_full_path is required.");
  const std::string key = repo_key::normalize_repo_path(ws);
  const std::string fp(text::trim_unicode(file_path));
  if (fp.empty()) co_return std::string("Error: file_path is required.");
  if (text::trim_unicode(information_request).empty())
    co_return std::string("Error: information_request is required.");
  if (snapshot.embedding.api_keys.empty()) co_return std::string("Error: no embedding API keys configured.");

  auto joined = join_repo_path(key, fp);
  if (!joined) co_return "Error: invalid file_path: " + joined.error().text();
  const std::string resolved = std::move(*joined);

  const std::uint32_t generation = snapshot.repo_generation(key);
  // Entries are normalised before the comparison, so a repository listed under another spelling of
  // the same key still counts as configured.
  const bool configured =
      std::any_of(snapshot.repos.begin(), snapshot.repos.end(),
                  [&](const std::string& r) { return repo_key::normalize_repo_path(r) == key; });
  if (!configured) {
    // An unknown workspace without an index directory has nothing stored: answer without
    // creating a database for it.
    std::error_code ec;
    // `ec` keeps the probe from throwing; a directory that cannot be examined counts as absent.
    if (key.empty() || !fs::is_directory(store::index_generation_dir(ctx.data_dir, key, generation), ec)) {
      co_return "No indexed chunks found for file: " + fp;
    }
  }
  // Opened in the generation of now and held only for the read of the file's chunks.
  Result<std::vector<store::FileChunkRow>> rows = std::unexpected(Error());
  {
    auto opening = store::get_or_open_current_db(ctx.dbs, ctx.data_dir, key,
                                                 indexing::live_generation(ctx.settings, key));
    auto db = co_await std::move(opening);
    if (!db) co_return "Error: could not open index database: " + db.error().text();
    auto fetching = store::file_chunks(*db, resolved);
    // `rows` is declared outside the scope so that the result outlives the database handle, which
    // is released before the slower embedding and rerank requests.
    rows = co_await std::move(fetching);
  }
  if (!rows) co_return "Error: failed to fetch chunks: " + rows.error().text();
  // Returning here avoids an embedding request for a file with nothing to rank.
  if (rows->empty()) co_return "No indexed chunks found for file: " + fp;

  auto embedder = embedding::VoyageClient::create(snapshot.embedding.model, snapshot.embedding.api_keys,
                                                  snapshot.embedding.voyage_base_url);
  if (!embedder) co_return "Error: failed to create embedding client: " + embedder.error().text();
  auto embedding = embedder->embed_query(information_request);
  auto vec = co_await std::move(embedding);
  if (!vec) co_return "Error: embedding failed: " + vec.error().text();
  if (vec->empty()) co_return std::string("Error: embedding returned empty vector.");

  std::vector<ScoredRow> scored = cosine_score(*vec, *rows);
  sort_by_score(scored);
  const std::size_t pool = file_pool_size(scored.size(), top_k);

  std::vector<query::CandidateHit> candidates;
  std::vector<std::optional<std::string>> overrides;
  candidates.reserve(pool);
  for (std::size_t i = 0; i < pool; ++i) {
    // `scored` is sorted while `rows` is not, so the chunk has to be reached through the saved row
    // index.
    store::FileChunkRow& row = (*rows)[scored[i].row];
    query::CandidateHit c;
    c.file = resolved;
    c.content = row.content;
    c.line_start = row.line_start;
    c.line_end = row.line_end;
    c.score = scored[i].score;
    candidates.push_back(std::move(c));
  }
  {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    ranges.reserve(candidates.size());
    for (const query::CandidateHit& c : candidates) ranges.emplace_back(c.line_start, c.line_end);
    // The file's current lines are read beneath the repository root with no link followed.
    auto reading = platform::spawn_blocking([key, path = resolved, ranges = std::move(ranges)] {
      const platform::RepoFileReader reader(query::lines_reader_options(key));
      std::vector<std::optional<std::string>> out;
      out.reserve(ranges.size());
      for (const auto& [s, e] : ranges) {
        auto lines = query::read_file_lines(reader, path, s, std::max(s, e));
        out.push_back(lines ? std::optional<std::string>(std::move(*lines)) : std::nullopt);
      }
      return out;
    });
    overrides = co_await std::move(reading);
  }
  // One empty entry per candidate: no caller counts are gathered for this search, but the list
  // keeps the candidates' length.
  const std::vector<std::optional<query::CallerCounts>> caller_counts(candidates.size());
  const std::optional<llm::LlmClient> client = llm::llm_client_from_config(snapshot.llm);
  auto reranking = query::llm_rerank(information_request, candidates, overrides, caller_counts,
                                     snapshot.llm.rerank_min_prune_lines, client);
  query::RerankOutcome outcome = co_await std::move(reranking);

  std::vector<ResultBlock> blocks;
  const std::uint64_t positions = std::min<std::uint64_t>(outcome.order.size(), top_k);
  // `j` is a rank and `i` a candidate index; `ranges` follows the rank, `overrides` the candidate.
  // If the order is {2, 0}, rank 0 uses `candidates[2]`, `overrides[2]` and `ranges[0]`.
  for (std::uint64_t j = 0; j < positions; ++j) {
    const std::size_t i = outcome.order[j];
    // An index outside the pool is skipped but still uses up its position, so fewer than `top_k`
    // chunks may be shown.
    if (i >= candidates.size()) continue;
    const query::CandidateHit& c = candidates[i];
    const std::optional<std::string>& o = overrides[i];
    // The current file lines could not be read, so the text stored at indexing time is numbered
    // and shown instead.
    if (!o) {
      std::string text;
      for (const std::string& line : number_snippet_lines(c)) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      blocks.push_back(snippet_block(resolved, std::move(text), c.line_start, c.line_end));
      continue;
    }
    const bool has_ranges = j < outcome.ranges.size() && outcome.ranges[j] && !outcome.ranges[j]->empty();
    if (has_ranges) {
      for (const query::LineRange& r : *outcome.ranges[j]) {
        if (auto slice = query::slice_lines(*o, c.line_start, r.start, r.end)) {
          blocks.push_back(
              snippet_block(resolved, std::move(slice->text), slice->line_start, slice->line_end));
        } else {
          // A range that cannot be cut out falls back to the whole chunk, so its code is not lost;
          // repeated blocks are left to `merge_overlapping_blocks`.
          blocks.push_back(snippet_block(resolved, *o, c.line_start, c.line_end));
        }
      }
    } else {
      blocks.push_back(snippet_block(resolved, *o, c.line_start, c.line_end));
    }
  }
  // Reached, for example, with `top_k` 0, or when no stored chunk has an embedding: the pool is
  // then empty and no block can be built.
  if (blocks.empty()) co_return "No relevant chunks found for query in file: " + fp;
  auto rendering = platform::spawn_blocking([blocks = std::move(blocks), key]() mutable {
    const platform::RepoFileReader reader(query::lines_reader_options(key));
    return render_blocks(merge_overlapping_blocks(std::move(blocks), &reader));
  });
  std::string text = co_await std::move(rendering);
  co_return text + std::string(kSnippetReminder);
}

namespace {

// Binds the tool calls to one `ToolContext`. `ctx_.settings` must be set, since each method
// dereferences it. The methods are coroutines that read `ctx_` after their first suspension, so
// the object has to outlive the tasks it returns.
class Bodies final : public ToolBodies {
 public:
  explicit Bodies(ToolContext ctx) : ctx_(std::move(ctx)) {}

  platform::Task<std::string> codebase_retrieval(CodebaseRetrievalArgs args) override {
    auto snapping = settings_snapshot(*ctx_.settings);
    config::Settings snap = co_await std::move(snapping);
    // Only this variant has filters to fold into the query text; the per-repository one below
    // passes the request as it is and uses `repo` as the workspace.
    auto t = ensure_repo_indexed(ctx_, std::move(snap), build_query_text(args), args.workspace_full_path);
    co_return co_await std::move(t);
  }
  platform::Task<std::string> repo_codebase_retrieval(std::string repo,
                                                      RepoCodebaseRetrievalArgs args) override {
    auto snapping = settings_snapshot(*ctx_.settings);
    config::Settings snap = co_await std::move(snapping);
    auto t = ensure_repo_indexed(ctx_, std::move(snap), args.information_request, repo);
    co_return co_await std::move(t);
  }
  platform::Task<std::string> file_retrieval(FileRetrievalArgs args) override {
    auto snapping = settings_snapshot(*ctx_.settings);
    config::Settings snap = co_await std::move(snapping);
    auto t = run_file_retrieval(ctx_, std::move(snap), args.workspace_full_path, args.file_path,
                                args.information_request, args.top_k.value_or(DEFAULT_FILE_TOP_K));
    co_return co_await std::move(t);
  }
  platform::Task<std::string> repo_file_retrieval(std::string repo, RepoFileRetrievalArgs args) override {
    auto snapping = settings_snapshot(*ctx_.settings);
    config::Settings snap = co_await std::move(snapping);
    auto t = run_file_retrieval(ctx_, std::move(snap), repo, args.file_path, args.information_request,
                                args.top_k.value_or(DEFAULT_FILE_TOP_K));
    co_return co_await std::move(t);
  }

 private:
  ToolContext ctx_;
};

}  // namespace

std::shared_ptr<ToolBodies> make_tool_bodies(ToolContext ctx) {
  return std::make_shared<Bodies>(std::move(ctx));
}

}  // namespace orvane::mcp

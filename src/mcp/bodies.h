// The bodies of the two MCP tools, shared by the MCP sessions and the HTTP tool endpoints.
//
// The repository search checks the workspace, adds an unknown directory to the settings file and
// the engine (refusing the filesystem root, the home directory, system directories and the data
// directory), decides from the index's freshness and the engine's status whether to trigger a run
// and wait for it, runs the query engine for 30 results and renders the hits. The file retrieval
// ranks the stored chunks of one file against the request, reranks them once and shows the chosen
// lines as read from the file now. Every outcome, every failure included, is an answer text.
//
// Thread safety: the bodies may run in any number of tasks at once; they share only the process's
// objects (settings, engine, database map), which guard themselves. The settings read lock is held
// only while the snapshot is copied; the auto-add holds the settings-writer lock from its load to
// its save.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "indexing/indexing.h"
#include "mcp/handler.h"
#include "mcp/render.h"
#include "mcp/tools.h"
#include "platform/platform.h"
#include "query/query.h"
#include "store/store.h"

namespace orvane::mcp {

// What the tool bodies use of the process.
struct ToolContext {
  std::filesystem::path home_dir;
  std::filesystem::path data_dir;
  // Only for the folders a search may never add (the cache itself is the engine's).
  std::filesystem::path embeddings_dir;
  std::shared_ptr<indexing::SharedSettings> settings;
  std::shared_ptr<indexing::IndexEngine> engine;
  store::SharedDbHandleMap dbs;
  // The pause between status reads of the index wait (tests may shorten the clock's steps; the
  // decision logic is the same). Null: a real sleep.
  std::function<platform::Task<void>(std::chrono::milliseconds)> sleep;
};

inline constexpr std::size_t CODEBASE_TOP_K = 30;
inline constexpr std::uint64_t DEFAULT_FILE_TOP_K = 5;

inline constexpr std::string_view kNoRelevantCodeText =
    "No relevant code found. The indexed codebase does not appear to contain information related to "
    "this query. Please verify the query is relevant to this project, or try alternative tools such as "
    "Grep for exact-match searches.";
inline constexpr std::string_view kSnippetReminder =
    "\n\n---\nSnippets may be incomplete. Use the Read tool with the returned line ranges (expanded as "
    "needed) to get current content before making edits.";

// A full copy of the settings, taken under the read side of the lock.
platform::Task<config::Settings> settings_snapshot(indexing::SharedSettings& settings);

// The filter tokens ("kind:…", "lang:…", "path:…") joined by blanks, a blank and the request; the
// request alone without tokens.
std::string build_query_text(const CodebaseRetrievalArgs& args);

// Whether an index is fresh: chunks present and a last indexed time that is absent, unparsable or
// at most `stale_after_days` old (a future time is fresh).
bool index_is_fresh(std::uint64_t chunk_count, const std::optional<std::string>& last_indexed_at,
                    std::uint64_t stale_after_days, time::UtcTime now);

// One block per query hit; its header's line range is the range of the numbered lines it holds.
ResultBlock hit_to_block(const query::QueryHit& hit);

// The cosine score of each row with a non-empty embedding, in row order (0 for a length mismatch
// or a zero vector).
struct ScoredRow {
  float score = 0.0f;
  std::size_t row = 0;
};
std::vector<ScoredRow> cosine_score(const std::vector<float>& query,
                                    const std::vector<store::FileChunkRow>& rows);

// Orders rows by score, best first, keeping the row order among equal scores; NaN scores last.
void sort_by_score(std::vector<ScoredRow>& rows);

// The stored content of a chunk as numbered lines from its first line.
std::vector<std::string> number_snippet_lines(const query::CandidateHit& candidate);

// min(n, 4 × top_k) without wrapping.
std::size_t file_pool_size(std::size_t scored, std::uint64_t top_k);

platform::Task<std::string> ensure_repo_indexed(ToolContext ctx, config::Settings snapshot,
                                                std::string query_text, std::string workspace);
platform::Task<std::string> run_codebase_query(ToolContext ctx, config::Settings snapshot,
                                               std::string query_text, std::string key);
platform::Task<std::string> run_file_retrieval(ToolContext ctx, config::Settings snapshot,
                                               std::string workspace, std::string file_path,
                                               std::string information_request, std::uint64_t top_k);

// The tool bodies of the MCP sessions.
std::shared_ptr<ToolBodies> make_tool_bodies(ToolContext ctx);

}  // namespace orvane::mcp

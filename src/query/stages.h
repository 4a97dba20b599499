// The query engine's stages after the vector search: the scope filter, the choice of a file's
// database, hit hydration, graph expansion, callers and callees, and the two line operations.
// The agentic reranker's searches call the same stages.
//
// Database choice: for a file, the database whose repository key is the longest key containing
// the file (`path_within_root`); no database (an empty result) when no key contains it.
//
// The asynchronous stages keep references to their list arguments until they finish: pass named
// values, never temporaries.
//
// Thread safety: the asynchronous stages run in their caller's task, one statement at a time; the
// snapshot is the caller's private copy. Each stage sends its statements, in their order, from one
// job on the blocking pool (one hand-off per stage, not per statement). The pure functions may run
// anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "query/reranker/hit.h"
#include "store/store.h"
#include "vector/vector.h"

namespace orvane::query {

// A private copy of the open-database map: repository key and handle.
using DbSnapshot = std::vector<std::pair<std::string, store::DbHandle>>;

// Copies the map under its read lock.
platform::Task<DbSnapshot> snapshot_databases(const store::SharedDbHandleMap& map);

// The one containment test: `path` is `root` or lies under it (one trailing separator of the
// root ignored, bytes compared exactly).
bool path_within_root(std::string_view path, std::string_view root);
// The hits within `scope`, in their order.
std::vector<vector::VectorHit> retain_in_scope(std::vector<vector::VectorHit> hits, std::string_view scope);

// The handle of the longest key containing `file`, or none.
std::optional<store::DbHandle> choose_db(const DbSnapshot& dbs, std::string_view file);

// The text between one pair of "⟨" and "⟩" (at least 6 bytes); any other text unchanged.
std::string strip_id_brackets(std::string_view text);

struct Hydration {
  std::string content;
  std::optional<std::string> name;
  std::optional<std::string> fqn;
  std::optional<std::string> kind;
  friend bool operator==(const Hydration&, const Hydration&) = default;
};

// The chunk's stored text and its symbol; the empty result when no database contains the file,
// the chunk cannot be read (logged) or there is none.
platform::Task<Hydration> hydrate_hit(const DbSnapshot& dbs, std::string file, std::uint32_t line_start,
                                      std::uint32_t line_end);

// `hydrate_hit` of every hit, in their order, one after the other.
platform::Task<std::vector<Hydration>> hydrate_hits(const DbSnapshot& dbs,
                                                    const std::vector<vector::VectorHit>& hits);

// At most this many hits from one expansion.
inline constexpr std::size_t GRAPH_EXPAND_LIMIT = 30;

// Callers and callees of the seeds' symbols, up to two hops, as new candidates (first covering
// chunk of each reached symbol) with decayed scores; never a seed, never one chunk twice.
platform::Task<std::vector<CandidateHit>> expand_graph(const std::vector<CandidateHit>& seeds,
                                                       const DbSnapshot& dbs, std::uint32_t schema_version);

struct ChunkKey {
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};
struct ChunkKeyHash {
  std::size_t operator()(const ChunkKey& k) const noexcept;
};
using SeenChunks = std::unordered_set<ChunkKey, ChunkKeyHash>;

// The symbol keyed by `name` and its first covering chunk as a hit with `score`, unless that
// chunk is already seen (it is marked seen when returned).
platform::Task<std::optional<CandidateHit>> fetch_symbol_chunk(std::string name, store::DbHandle db,
                                                               SeenChunks& seen, float score);

struct NeighbourInfo {
  std::vector<std::string> caller_names;
  std::vector<std::string> callee_names;
  std::uint32_t callers = 0;
  std::uint32_t caller_files = 0;
  std::uint32_t callees = 0;
  std::uint32_t callee_files = 0;
  friend bool operator==(const NeighbourInfo&, const NeighbourInfo&) = default;
};

// One optional record per candidate, in order: none without an fqn, without a database, or when
// either statement fails.
platform::Task<std::vector<std::optional<NeighbourInfo>>> collect_neighbour_records(
    const std::vector<CandidateHit>& candidates, const DbSnapshot& dbs, std::uint32_t schema_version);

// Distinct short names of (name, file) pairs: own file first, then the same directory, then the
// rest, each group in byte order.
std::vector<std::string> collect_neighbours(const std::vector<std::pair<std::string, std::string>>& pairs,
                                            std::string_view own_file);

// The repository root a file is read beneath: the longest key of `dbs` containing it, or none.
std::optional<std::string> choose_root(const DbSnapshot& dbs, std::string_view file);

// `read_file_lines` of every candidate's file and range, in their order, each read beneath its
// repository's root (`choose_root`); none where it fails or no open repository holds the file.
platform::Task<std::vector<std::optional<std::string>>> read_current_lines(
    const std::vector<CandidateHit>& candidates, const DbSnapshot& dbs);

// `read_current_lines` and `collect_neighbour_records` of the same candidates, read side by side.
struct LinesAndNeighbours {
  std::vector<std::optional<std::string>> lines;
  std::vector<std::optional<NeighbourInfo>> neighbours;
};
platform::Task<LinesAndNeighbours> read_lines_and_neighbours(const std::vector<CandidateHit>& candidates,
                                                             const DbSnapshot& dbs,
                                                             std::uint32_t schema_version);

// The reader options of current lines below `root`: no size limit, no warnings.
platform::RepoFileReaderOptions lines_reader_options(std::string root);

// Lines `line_start`..`line_end` (1-based, inclusive; 0 counts as 1) of the file as "N: text"
// lines joined by "\n", read through `reader` (beneath the repository root, no link followed,
// regular files only). Errors: "cannot read {path}: {reason}", "file is not valid UTF-8: {path}",
// or "line_start {} out of range for file {}".
Result<std::string> read_file_lines(const platform::RepoFileReader& reader, const std::string& path,
                                    std::uint32_t line_start, std::uint32_t line_end);
// The same lines of a file already read (`read_text`'s result), with the same errors.
Result<std::string> file_lines_of(const Result<std::string>& read, const std::string& path,
                                  std::uint32_t line_start, std::uint32_t line_end);

// The lines `from`..`to` of a text whose first line is `first_line`, with the range they really
// cover; none when the range selects no line of the text.
struct Slice {
  std::string text;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
};
std::optional<Slice> slice_lines(std::string_view text, std::uint32_t first_line, std::uint32_t from,
                                 std::uint32_t to);

// The whole of a text whose first line is `first_line`, with the range its lines cover (a text of
// no line covers `first_line` alone). A file that got shorter after indexing gives fewer lines
// than the indexed range.
Slice whole_text(std::string text, std::uint32_t first_line);

}  // namespace orvane::query

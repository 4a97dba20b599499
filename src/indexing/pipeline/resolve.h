// Call-edge resolution: turning raw call edges (a caller and a callee name) into `calls` relations
// between symbol records, once all files of a run are stored. One candidate map, one set of target
// rules and one writer serve every driver, so a raw edge whose name finds the same symbols resolves
// to the same target whichever driver handles it:
//   resolve_edges_phase2       the whole `calls` table again from the `raw_edge` table
//   resolve_edges_incremental  the `calls` edges of an incremental run's resolve set
//   (the in-memory driver of a full rebuild lives in run.cc)
//
// Thread safety: the drivers run on one task, one statement at a time; the pure parts may be
// called from anywhere.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/base.h"
#include "indexing/pipeline/config.h"
#include "platform/platform.h"
#include "store/store.h"

namespace orvane::indexing {

using store::SymbolPosRow;

// Phase 2 from the database reads the raw-edge table in pages of this many rows, in key order.
inline constexpr std::size_t PHASE2_PAGE_EDGES = 8192;
inline constexpr std::size_t PHASE2_FLUSH_EDGES = 8192;
inline constexpr std::size_t INCREMENTAL_PAGE_ROWS = 512;
inline constexpr std::size_t INCREMENTAL_FLUSH_EDGES = PHASE2_FLUSH_EDGES;
// A name looked up through the index costs about as much as this many symbols read in a scan (the
// edge benchmark prints both costs: 27-56 symbols a name on its two corpora).
inline constexpr std::size_t WHOLE_MAP_NAME_FACTOR = 40;

// One symbol a called name may resolve to. Its texts view storage of the map that holds it.
struct SymbolCandidate {
  std::string_view file;
  // The fqn is `file` followed by the tail when `fqn_after_file`, else the tail alone: an fqn
  // begins with its file, which is then held once for all the file's symbols.
  const char* fqn_tail = nullptr;
  std::uint32_t fqn_tail_size = 0;
  bool fqn_after_file = false;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string fqn() const;
};

// The candidates of one name, in the map's order; empty for a name the map does not hold.
struct SymbolCandidates {
  std::string_view name;
  std::span<const SymbolCandidate> list;
  bool empty() const { return list.empty(); }
  std::size_t size() const { return list.size(); }
  const SymbolCandidate& operator[](std::size_t i) const { return list[i]; }
  const SymbolCandidate& front() const { return list.front(); }
  auto begin() const { return list.begin(); }
  auto end() const { return list.end(); }
};

// Name -> candidates ordered by file (bytes), line_start, line_end; ties keep load order. Built for
// millions of symbols: every name, file and fqn text is held once in a few large blocks (a file
// once for all its symbols, an fqn without the file it begins with), the candidates of all names
// lie in one array, and the names are found through an open-addressing table of indexes.
class SymbolNameMap {
 public:
  SymbolNameMap();
  ~SymbolNameMap();
  SymbolNameMap(SymbolNameMap&&) noexcept;
  SymbolNameMap& operator=(SymbolNameMap&&) noexcept;
  SymbolNameMap(const SymbolNameMap&) = delete;
  SymbolNameMap& operator=(const SymbolNameMap&) = delete;

  // The candidates of `name` (empty when none).
  SymbolCandidates find(std::string_view name) const;
  bool contains(std::string_view name) const { return !find(name).empty(); }
  // Names, each once, in the order of their first row; `at(i)` for i < size().
  std::size_t size() const { return names_.size(); }
  std::size_t candidate_count() const { return candidates_.size(); }
  SymbolCandidates at(std::size_t i) const;
  // Bytes held (the blocks of texts and the arrays), for the log.
  std::size_t bytes() const;

 private:
  friend class SymbolNameMapBuilder;
  struct Name {
    std::string_view text;
    std::uint32_t first = 0;  // into candidates_
    std::uint32_t count = 0;
  };
  std::string_view keep(std::string_view text);
  // The slot of `name`: the one that holds it, else the free one where it would go.
  std::size_t slot_of(std::string_view name, std::size_t hash) const;
  void grow_slots();

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t block_left_ = 0;
  char* block_at_ = nullptr;
  std::size_t block_bytes_ = 0;
  std::vector<SymbolCandidate> candidates_;
  std::vector<Name> names_;
  std::vector<std::uint32_t> slots_;  // name index + 1, 0 when free; a power of two, at most half used
};

// Rows handed over one at a time (their texts are copied), then sorted once by `finish`.
class SymbolNameMapBuilder {
 public:
  // Room for about `rows` rows (a hint).
  void reserve(std::size_t rows);
  void add(std::string_view fqn, std::string_view file, std::string_view name, std::int64_t line_start,
           std::int64_t line_end);
  SymbolNameMap finish() &&;

 private:
  SymbolNameMap map_;
  std::vector<std::uint32_t> name_of_;          // per candidate, in load order
  std::unordered_set<std::string_view> files_;  // views of the map's own copies
};

struct ResolvedEdge {
  std::string in;   // caller fqn
  std::string out;  // target fqn
  std::string in_file;
  std::string out_file;
  std::string in_name;  // caller fqn
  std::int64_t line = 0;
  std::string out_name;  // target fqn
  friend bool operator==(const ResolvedEdge&, const ResolvedEdge&) = default;
};

// Test points of a run: called with a point's name, an error ends the run there as a crash would
// (nothing after it is written). Points: "rebuild: after wipe", "rebuild: before phase2",
// "phase2: after flush", "incremental: after delete", "incremental: before phase2".
using FaultHook = std::function<Status(std::string_view point)>;
Status fault_at(const FaultHook& hook, std::string_view point);

SymbolNameMap build_symbol_name_map(const std::vector<SymbolPosRow>& rows);

// The import, module, path-suffix, same-directory, same-file and fallback rules, first match wins.
const SymbolCandidate* pick_target_symbol(const SymbolCandidates& candidates, std::string_view from_file,
                                          const std::optional<std::string>& import_path);

ResolvedEdge resolved_edge(const store::RawEdgeRecord& edge, const SymbolCandidate& target);

// Appends the resolved edges of `edges` to `out`; unresolved names are logged at debug.
void resolve_raw_edges_in_memory(const SymbolNameMap& map, const std::vector<store::RawEdgeRecord>& edges,
                                 std::vector<ResolvedEdge>& out, std::string_view label);

// Writes the edges as `calls` relations in one write; empty writes nothing.
// Label "flush_edge_batch: INSERT RELATION".
platform::Task<Status> flush_edge_batch(store::DbHandle db, std::vector<ResolvedEdge> edges);

// Every stored symbol, read straight into the map (no row of them is held whole).
platform::Task<Result<SymbolNameMap>> load_symbol_name_map(store::DbHandle db);

// Rebuilds every `calls` relation from `raw_edge` and sets "edges_resolved" last. Returns the
// cancellation error when `cancel` fires at a page boundary.
platform::Task<Status> resolve_edges_phase2(std::string repo, store::DbHandle db,
                                            std::optional<platform::CancellationToken> cancel,
                                            FaultHook fault = {});

// The resolve set of an incremental run: `changed` (order and duplicates kept), then the callers
// and the files of `expansion` not yet in it.
std::vector<std::string> build_resolve_set(const std::vector<std::string>& changed,
                                           const std::vector<std::string>& callers,
                                           const std::vector<std::string>& expansion);

// Whether an incremental run resolves against every symbol (one scan) rather than looking up the
// `called_names` distinct names its raw edges call, out of `symbols` stored symbols. Both give each
// name the same candidate list.
bool loads_every_symbol(std::size_t called_names, std::uint64_t symbols);

// Whether an incremental run whose resolve set holds `set_raw_edges` of the `raw_edges` stored
// resolves every raw edge and rewrites the whole `calls` table, as a full rebuild does (one scan of
// the raw edges, indexes dropped, then built again), rather than reading the set's files and
// deleting and inserting their edges through the indexes: when the set holds at least half of them.
bool rewrites_all_calls(std::size_t set_raw_edges, std::uint64_t raw_edges);

// The names of the file's symbols whose candidate lists another file's raw edges may now resolve
// differently: the names whose symbols in the file (their fqns, in the order the candidate map
// lists them: by lines, ties by fqn) are not what they were. Lines that moved without changing
// that order leave every edge into the file as it is. Every name of both sides when a row of
// `symbols` cannot be read.
std::vector<std::string> names_whose_targets_differ(const store::blocking::ResolutionInputs& before,
                                                    const store::blocking::ResolutionInputs& now);

// What an incremental run reads before it deletes the rows of its paths, so that a file whose
// resolution inputs the run leaves as they were (a touch, a checkout restoring the same bytes) costs
// no other file's resolution. The run's bulk delete keeps the `calls` rows into its paths from
// outside them (store::blocking::CallsIntoFiles::kKeep): only the callers that call a name whose
// candidates changed are resolved again, and their rows with them.
struct BeforeDelete {
  std::vector<std::string> files;                         // the run's paths, each once
  std::vector<store::blocking::ResolutionInputs> inputs;  // theirs, in that order
  std::unordered_set<std::string> deleted;                // the paths the run removes
};
// Reads the above for `deleted` and `changed` (the run's removals and other changes).
platform::Task<Result<BeforeDelete>> read_before_delete(store::DbHandle db, std::vector<std::string> deleted,
                                                        std::vector<std::string> changed);

// Re-resolves the `calls` edges of the changed files and their callers. Only edges whose caller
// file is in the resolve set are deleted, and every edge of those callers is written again from
// their stored raw edges (or the whole table is, see `rewrites_all_calls`). The raw edges are read
// and resolved against one candidate map before anything is deleted; the delete is one write, the
// new edges go in batches of INCREMENTAL_FLUSH_EDGES.
//
// With `before` (the run's bulk delete kept the edges into its paths), a path the run did not
// remove and whose symbols give every name the candidates they gave (`names_whose_targets_differ`)
// is unchanged: only its own raw edges are resolved again, and the `calls` edges into it from
// files outside the resolve set stay as they are. The expansion then looks up only the names whose
// candidates changed; every edge into a symbol came from a raw edge calling its name, so it finds
// each caller whose edges may change, and `callers` is not used.
platform::Task<Status> resolve_edges_incremental(const IndexPipeline& pipeline, store::DbHandle db,
                                                 std::vector<std::string> changed,
                                                 std::vector<std::string> callers,
                                                 std::shared_ptr<const BeforeDelete> before = nullptr);

}  // namespace orvane::indexing

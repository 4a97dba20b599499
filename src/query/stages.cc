#include "query/stages.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/base.h"
#include "query/filters.h"
#include "store/store.h"

namespace orvane::query {
namespace {

constexpr std::string_view kEngineTarget = "orvaned::query::engine";
constexpr std::string_view kGraphTarget = "orvaned::query::graph_expand";
constexpr std::size_t kNeighbourLimit = 20;

// The parent directory as text ("/" and "\" both separate); empty without one.
std::string_view parent_dir(std::string_view file) {
  const auto p = file.find_last_of("/\\");
  return p == std::string_view::npos ? std::string_view() : file.substr(0, p);
}

// The line at `pos` (up to a "\n", without a "\r" before it), moving `pos` past it; false at the
// end of the text. A final "\n" starts no line.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  const std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) {
    line = text.substr(pos);
    pos = text.size();
    return true;
  }
  line = text.substr(pos, nl - pos);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

// Splits at "\n", dropping a "\r" before it; a final "\n" starts no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::string_view line;
  while (next_line(text, pos, line)) out.push_back(line);
  return out;
}

// Lines of a text from its line `offset` on (0-based), as far as the readers of a range need them:
// a range's text depends only on the lines up to its end and on whether its first line exists, so
// a large file is split only where its candidates lie.
class LinePrefix {
 public:
  // Splits off at most `count` lines of `text`, whose first line is the text's line `offset`.
  LinePrefix(std::string_view text, std::uint64_t count, std::uint64_t offset = 0) : offset_(offset) {
    std::size_t pos = 0;
    std::string_view line;
    while (lines_.size() < count && next_line(text, pos, line)) lines_.push_back(line);
  }

  // `file_lines_of`'s text of lines `line_start`..`line_end` once the prefix holds its lines from
  // the range's first through `lines_needed(line_start, line_end)`, or all of them.
  Result<std::string> numbered(const std::string& path, std::uint32_t line_start,
                               std::uint32_t line_end) const {
    const std::uint64_t first = line_start == 0 ? 0 : static_cast<std::uint64_t>(line_start) - 1;
    const std::uint64_t known = offset_ + lines_.size();
    if (first < offset_ || first >= known)
      return make_error(fmt::format("line_start {} out of range for file {}", line_start, path));
    const std::uint64_t end = std::min<std::uint64_t>(line_end, known);
    std::string out;
    for (std::uint64_t i = first; i < end; ++i) {
      if (i > first) out.push_back('\n');
      fmt::format_to(std::back_inserter(out), "{}: {}", i + 1, lines_[i - offset_]);
    }
    return out;
  }

  // The lines a range's text depends on, from the start: through its end, and at least through
  // its first line.
  static std::uint64_t lines_needed(std::uint32_t line_start, std::uint32_t line_end) {
    return std::max<std::uint64_t>(std::max<std::uint32_t>(line_start, 1), line_end);
  }
  // The index of a range's first line.
  static std::uint64_t first_line(std::uint32_t line_start) {
    return std::max<std::uint32_t>(line_start, 1) - 1;
  }

 private:
  std::uint64_t offset_;
  std::vector<std::string_view> lines_;
};

// The lines that some ranges need of a text handed over in pieces: only the bytes of those lines
// are kept, in runs of consecutive wanted lines.
class RangeLines {
 public:
  // One (line_start, line_end) per range.
  explicit RangeLines(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(ranges.size());
    for (auto [s, e] : ranges) spans.emplace_back(LinePrefix::first_line(s), LinePrefix::lines_needed(s, e));
    std::sort(spans.begin(), spans.end());
    for (auto [from, to] : spans) {
      if (!runs_.empty() && from <= runs_.back().to) {
        runs_.back().to = std::max(runs_.back().to, to);
      } else {
        runs_.push_back(Run{from, to, {}});
      }
    }
  }

  // The next piece of the text.
  void feed(std::string_view piece) {
    std::size_t pos = 0;
    while (pos < piece.size() && next_ < runs_.size()) {
      Run& run = runs_[next_];
      const void* found = std::memchr(piece.data() + pos, '\n', piece.size() - pos);
      const std::size_t end =
          found == nullptr ? piece.size()
                           : static_cast<std::size_t>(static_cast<const char*>(found) - piece.data()) + 1;
      if (line_ >= run.from) run.text.append(piece.substr(pos, end - pos));
      pos = end;
      if (found == nullptr) break;  // the line goes on in the next piece
      if (++line_ >= run.to) ++next_;
    }
  }

  // What `file_lines_of` gives for the range once the whole text was fed.
  Result<std::string> numbered(const std::string& path, std::uint32_t line_start,
                               std::uint32_t line_end) const {
    const std::uint64_t first = LinePrefix::first_line(line_start);
    for (const Run& run : runs_) {
      if (first < run.from || first >= run.to) continue;
      return LinePrefix(run.text, run.to - run.from, run.from).numbered(path, line_start, line_end);
    }
    return make_error(fmt::format("line_start {} out of range for file {}", line_start, path));
  }

 private:
  // Lines [from, to) of the text, as far as it has them, with their line ends.
  struct Run {
    std::uint64_t from;
    std::uint64_t to;
    std::string text;
  };
  std::vector<Run> runs_;
  std::size_t next_ = 0;    // the run being filled or next to be
  std::uint64_t line_ = 0;  // the line the next byte fed belongs to
};

// `file_lines_of`'s errors of a failed read.
Error read_error(const Error& error, const std::string& path) {
  if (error.text() == platform::REPO_FILE_NOT_UTF8) {
    return Error(fmt::format("file is not valid UTF-8: {}", path));
  }
  return Error(fmt::format("cannot read {}: {}", path, error.full()), ErrorKind::kIo);
}

CandidateHit hit_from_rows(const store::qrow::SymbolRow& sym, store::qrow::ChunkRow chunk, float score) {
  CandidateHit h;
  h.file = std::move(chunk.file);
  h.content = std::move(chunk.content);
  h.line_start = static_cast<std::uint32_t>(chunk.line_start);
  h.line_end = static_cast<std::uint32_t>(chunk.line_end);
  h.name = sym.name;
  h.fqn = strip_id_brackets(sym.fqn);
  h.kind = sym.kind;
  h.score = score;
  return h;
}

// The f32 nearest 0.15; NaN fails the comparison.
bool above_floor(float score) { return score >= 0.15f; }

// The score a neighbour is reached with from an entry of `score`: callers decay less than callees.
float step_score(bool callers, float score) { return static_cast<float>((callers ? 0.6f : 0.5f) * score); }

}  // namespace

std::size_t ChunkKeyHash::operator()(const ChunkKey& k) const noexcept {
  std::size_t h = std::hash<std::string>()(k.file);
  h ^= (static_cast<std::size_t>(k.line_start) << 32 | k.line_end) + 0x9e3779b97f4a7c15ULL + (h << 6) +
       (h >> 2);
  return h;
}

platform::Task<DbSnapshot> snapshot_databases(const store::SharedDbHandleMap& map) {
  DbSnapshot out;
  if (!map) co_return out;
  auto guard = co_await map->read();
  out.reserve(guard->size());
  for (const auto& [key, handle] : *guard) out.emplace_back(key, handle);
  co_return out;
}

bool path_within_root(std::string_view path, std::string_view root) {
  return paths::path_within_root(path, root);
}

std::vector<vector::VectorHit> retain_in_scope(std::vector<vector::VectorHit> hits, std::string_view scope) {
  std::vector<vector::VectorHit> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    if (path_within_root(h.file, scope)) out.push_back(std::move(h));
  }
  return out;
}

std::optional<store::DbHandle> choose_db(const DbSnapshot& dbs, std::string_view file) {
  const std::pair<std::string, store::DbHandle>* best = nullptr;
  for (const auto& entry : dbs) {
    if (!path_within_root(file, entry.first)) continue;
    if (best == nullptr || entry.first.size() > best->first.size() ||
        (entry.first.size() == best->first.size() && entry.first < best->first)) {
      best = &entry;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->second;
}

std::string strip_id_brackets(std::string_view text) { return store::strip_id_brackets(text); }

namespace {

// What hydration reads of a hit, with the database chosen for its file.
struct HydrationQuery {
  std::optional<store::DbHandle> db;
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};

// The handles of `wanted` in their first order, each with the positions of its entries.
template <class T>
std::vector<std::pair<store::DbHandle, std::vector<std::size_t>>> group_by_db(const std::vector<T>& wanted) {
  std::vector<std::pair<store::DbHandle, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!wanted[i].db) continue;
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *wanted[i].db; });
    if (it == groups.end()) {
      groups.emplace_back(*wanted[i].db, std::vector<std::size_t>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(i);
  }
  return groups;
}

// Hydration of every hit through the stage's reads: the chunks of one database in one batch, then
// the kinds of their symbols in another. Each hit gets what its own two lookups give.
std::vector<Hydration> hydrate_now(store::QueryReads& reads, const std::vector<HydrationQuery>& wanted) {
  std::vector<Hydration> out(wanted.size());
  for (const auto& [db, at] : group_by_db(wanted)) {
    std::vector<store::QueryReads::Lines> ranges;
    ranges.reserve(at.size());
    for (std::size_t i : at) ranges.push_back({wanted[i].file, wanted[i].line_start, wanted[i].line_end});
    auto chunks = reads.chunk_contents_at(db, ranges);
    std::vector<std::size_t> with_symbol;
    std::vector<std::string> fqns;
    for (std::size_t j = 0; j < at.size(); ++j) {
      Hydration& h = out[at[j]];
      auto& chunk = chunks[j];
      if (!chunk) {
        log::warn(kEngineTarget, "failed to fetch chunk content",
                  {{"error", chunk.error().text()}, {"file", wanted[at[j]].file}});
        continue;
      }
      if (!*chunk) continue;
      h.content = std::move((*chunk)->content);
      if (!(*chunk)->symbol_ref) continue;
      auto fqn = fqn_from_ref(*(*chunk)->symbol_ref);
      if (!fqn) continue;
      h.fqn = std::string(*fqn);
      h.name = std::string(short_name(*fqn));
      with_symbol.push_back(at[j]);
      fqns.push_back(*h.fqn);
    }
    auto kinds = reads.symbol_kinds(db, fqns);
    for (std::size_t j = 0; j < with_symbol.size(); ++j) {
      if (kinds[j] && *kinds[j]) out[with_symbol[j]].kind = (*kinds[j])->kind;
    }
  }
  return out;
}

// The symbol record keyed by `name` and its first covering chunk, both read.
struct SymbolChunk {
  store::qrow::SymbolRow symbol;
  store::qrow::ChunkRow chunk;
};
std::optional<SymbolChunk> symbol_chunk_now(store::QueryReads& reads, const store::DbHandle& db,
                                            std::string_view name) {
  auto sym = reads.symbol_by_fqn(db, name);
  if (!sym || !*sym) return std::nullopt;
  auto chunk = reads.first_chunk_covering(db, (*sym)->file, (*sym)->line_start, (*sym)->line_end);
  if (!chunk || !*chunk) return std::nullopt;
  return SymbolChunk{std::move(**sym), std::move(**chunk)};
}

// The hit of a fetched symbol and chunk, unless the chunk is seen already (marked seen here).
std::optional<CandidateHit> unseen_hit(std::optional<SymbolChunk> found, SeenChunks& seen, float score) {
  if (!found) return std::nullopt;
  ChunkKey key{found->chunk.file, static_cast<std::uint32_t>(found->chunk.line_start),
               static_cast<std::uint32_t>(found->chunk.line_end)};
  if (!seen.insert(std::move(key)).second) return std::nullopt;
  return hit_from_rows(found->symbol, std::move(found->chunk), score);
}

// What the expansion reads of a seed, with the database chosen for its file.
struct Seed {
  std::optional<store::DbHandle> db;
  std::string file;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  float score = 0.0f;
};

// The symbols named `names` and the first covering chunk of each, read in two batches: entry i is
// what `symbol_chunk_now` gives for name i.
std::vector<std::optional<SymbolChunk>> symbol_chunks_now(store::QueryReads& reads, const store::DbHandle& db,
                                                          const std::vector<std::string>& names) {
  std::vector<std::optional<SymbolChunk>> out(names.size());
  if (names.empty()) return out;
  auto syms = reads.symbols_by_fqn(db, names);
  std::vector<std::size_t> found;
  std::vector<store::QueryReads::Lines> ranges;
  for (std::size_t i = 0; i < syms.size(); ++i) {
    if (!syms[i] || !*syms[i]) continue;
    found.push_back(i);
    ranges.push_back({(*syms[i])->file, (*syms[i])->line_start, (*syms[i])->line_end});
  }
  auto chunks = reads.first_chunks_covering(db, ranges);
  for (std::size_t j = 0; j < found.size(); ++j) {
    if (!chunks[j] || !*chunks[j]) continue;
    out[found[j]] = SymbolChunk{std::move(**syms[found[j]]), std::move(**chunks[j])};
  }
  return out;
}

std::vector<CandidateHit> expand_now(store::QueryReads& reads, const std::vector<Seed>& seeds,
                                     std::uint32_t schema_version) {
  std::vector<CandidateHit> result;
  std::unordered_set<std::string> visited;
  SeenChunks seen;
  for (const auto& s : seeds) seen.insert(ChunkKey{s.file, s.line_start, s.line_end});
  struct Entry {
    std::string name;
    float score;
    std::uint32_t depth;
  };
  // A neighbour name to look up, with the score it is reached with.
  struct Reached {
    std::string name;
    float score;
  };
  const bool full = store::uses_full_names(schema_version);
  for (const auto& seed : seeds) {
    if (!seed.db) continue;
    // A seed that reaches no neighbour above the floor adds nothing: its symbols are not read.
    if (!above_floor(step_score(true, seed.score)) && !above_floor(step_score(false, seed.score))) continue;
    const store::DbHandle& db = *seed.db;
    auto syms = reads.symbols_overlapping(db, seed.file, seed.line_start, seed.line_end);
    if (!syms) {
      log::warn(kGraphTarget, "failed to query overlapping symbols",
                {{"error", syms.error().text()}, {"file", seed.file}});
      continue;
    }
    std::vector<Entry> stack;
    for (const auto& row : *syms) stack.push_back(Entry{strip_id_brackets(row.fqn), seed.score, 0});
    while (!stack.empty()) {
      Entry entry = std::move(stack.back());
      stack.pop_back();
      if (entry.depth >= 2) continue;
      if (result.size() >= GRAPH_EXPAND_LIMIT) return result;
      // The callers' names, then the callees', each name once in the whole call: the lookups only
      // read, so all of the entry's names are fetched in one batch and then taken in this order.
      std::vector<Reached> reached;
      for (const bool callers : {true, false}) {
        const float next = step_score(callers, entry.score);
        if (!above_floor(next)) continue;
        const std::string_view bound = full ? std::string_view(entry.name) : short_name(entry.name);
        auto names = reads.neighbour_names(db, bound, callers, schema_version, kNeighbourLimit);
        if (!names) continue;
        for (auto& name : *names) {
          if (!visited.insert(name).second) continue;
          reached.push_back(Reached{std::move(name), next});
        }
      }
      std::vector<std::string> names;
      names.reserve(reached.size());
      for (const auto& r : reached) names.push_back(r.name);
      auto fetched = symbol_chunks_now(reads, db, names);
      for (std::size_t i = 0; i < reached.size(); ++i) {
        auto hit = unseen_hit(std::move(fetched[i]), seen, reached[i].score);
        if (!hit) continue;
        if (result.size() < GRAPH_EXPAND_LIMIT) result.push_back(std::move(*hit));
        stack.push_back(Entry{std::move(reached[i].name), reached[i].score, entry.depth + 1});
      }
    }
  }
  return result;
}

// What the neighbour step reads of a candidate, with the database chosen for its file.
struct NeighbourQuery {
  std::optional<store::DbHandle> db;
  std::string file;
  std::optional<std::string> fqn;
};

// The record of one candidate from its callers' and callees' rows; none when either read failed.
std::optional<NeighbourInfo> neighbour_record_of(const NeighbourQuery& q,
                                                 store::QueryReads::Neighbours& rows) {
  if (!rows.callers || !rows.callees) return std::nullopt;
  NeighbourInfo info;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::unordered_set<std::string> files;
  for (const auto& r : *rows.callers) {
    if (!r.in_name || r.in_name->empty()) continue;
    ++info.callers;
    files.insert(r.in_file);
    pairs.emplace_back(*r.in_name, r.in_file);
  }
  info.caller_files = static_cast<std::uint32_t>(files.size());
  info.caller_names = collect_neighbours(pairs, q.file);
  pairs.clear();
  files.clear();
  for (const auto& r : *rows.callees) {
    if (!r.out_name || r.out_name->empty()) continue;
    ++info.callees;
    files.insert(r.out_file);
    pairs.emplace_back(*r.out_name, r.out_file);
  }
  info.callee_files = static_cast<std::uint32_t>(files.size());
  info.callee_names = collect_neighbours(pairs, q.file);
  return info;
}

// The records of every candidate: the edges of one database's candidates in one batch.
std::vector<std::optional<NeighbourInfo>> neighbour_records_now(store::QueryReads& reads,
                                                                const std::vector<NeighbourQuery>& wanted,
                                                                std::uint32_t schema_version) {
  std::vector<std::optional<NeighbourInfo>> out(wanted.size());
  std::vector<NeighbourQuery> with_fqn(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].fqn) with_fqn[i] = wanted[i];
  }
  for (const auto& [db, at] : group_by_db(with_fqn)) {
    std::vector<std::string> fqns;
    fqns.reserve(at.size());
    for (std::size_t i : at) fqns.push_back(*wanted[i].fqn);
    auto rows = reads.neighbours_of(db, fqns, schema_version);
    for (std::size_t j = 0; j < at.size(); ++j) out[at[j]] = neighbour_record_of(wanted[at[j]], rows[j]);
  }
  return out;
}

// What the current lines of a candidate are read from: its file and range, and the repository root
// it is read beneath (none outside every open repository).
struct LinesQuery {
  ChunkKey key;
  std::optional<std::string> root;
};

std::vector<LinesQuery> lines_wanted(const std::vector<CandidateHit>& candidates, const DbSnapshot& dbs) {
  std::vector<LinesQuery> wanted;
  wanted.reserve(candidates.size());
  for (const auto& c : candidates) {
    wanted.push_back(LinesQuery{ChunkKey{c.file, c.line_start, c.line_end}, choose_root(dbs, c.file)});
  }
  return wanted;
}

// `read_current_lines` on the calling thread (and the data-parallel pool).
std::vector<std::optional<std::string>> current_lines_now(const std::vector<LinesQuery>& wanted) {
  // One reader per repository root, opened once for all of its candidates; each file read once
  // however many candidates lie in it, the files side by side (on a large tree a few of them are
  // megabytes, and reading them one after another was most of a query's time). A file is read in
  // pieces that keep only its candidates' lines: one buffer of a large file's size cost more in
  // fresh pages than the read itself.
  std::unordered_map<std::string, std::unique_ptr<platform::RepoFileReader>> readers;
  std::map<std::pair<std::string, std::string>, std::size_t> file_of;  // (root, file) -> read
  struct Read {
    const platform::RepoFileReader* reader;
    const std::string* file;
    std::vector<std::size_t> candidates;
  };
  std::vector<Read> to_read;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& w = wanted[i];
    if (!w.root) continue;
    auto& reader = readers[*w.root];
    if (!reader) reader = std::make_unique<platform::RepoFileReader>(lines_reader_options(*w.root));
    auto [it, fresh] = file_of.emplace(std::pair{*w.root, w.key.file}, to_read.size());
    if (fresh) to_read.push_back(Read{reader.get(), &w.key.file, {}});
    to_read[it->second].candidates.push_back(i);
  }
  std::vector<std::optional<std::string>> out(wanted.size());
  tbb::parallel_for(std::size_t{0}, to_read.size(), [&](std::size_t f) {
    const Read& r = to_read[f];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    ranges.reserve(r.candidates.size());
    for (std::size_t i : r.candidates) ranges.emplace_back(wanted[i].key.line_start, wanted[i].key.line_end);
    RangeLines lines(ranges);
    auto read = r.reader->read_text_pieces(*r.file, [&](std::string_view piece) { lines.feed(piece); });
    if (!read) return;  // every candidate of the file fails as its own read would
    for (std::size_t i : r.candidates) {
      auto text = lines.numbered(*r.file, wanted[i].key.line_start, wanted[i].key.line_end);
      if (text) out[i] = std::move(*text);
    }
  });
  return out;
}

std::vector<NeighbourQuery> neighbours_wanted(const std::vector<CandidateHit>& candidates,
                                              const DbSnapshot& dbs) {
  std::vector<NeighbourQuery> wanted;
  wanted.reserve(candidates.size());
  for (const auto& c : candidates) {
    wanted.push_back(c.fqn ? NeighbourQuery{choose_db(dbs, c.file), c.file, c.fqn} : NeighbourQuery{});
  }
  return wanted;
}

}  // namespace

platform::Task<Hydration> hydrate_hit(const DbSnapshot& dbs, std::string file, std::uint32_t line_start,
                                      std::uint32_t line_end) {
  auto db = choose_db(dbs, file);
  if (!db) co_return Hydration();
  std::vector<HydrationQuery> wanted;
  wanted.push_back(HydrationQuery{std::move(db), std::move(file), line_start, line_end});
  auto reading = store::run_query_reads(
      [wanted = std::move(wanted)](store::QueryReads& reads) { return hydrate_now(reads, wanted); });
  auto hydrated = co_await std::move(reading);
  co_return std::move(hydrated.front());
}

platform::Task<std::vector<Hydration>> hydrate_hits(const DbSnapshot& dbs,
                                                    const std::vector<vector::VectorHit>& hits) {
  std::vector<HydrationQuery> wanted;
  wanted.reserve(hits.size());
  for (const auto& h : hits)
    wanted.push_back(HydrationQuery{choose_db(dbs, h.file), h.file, h.line_start, h.line_end});
  auto reading = store::run_query_reads(
      [wanted = std::move(wanted)](store::QueryReads& reads) { return hydrate_now(reads, wanted); });
  co_return co_await std::move(reading);
}

platform::Task<std::optional<CandidateHit>> fetch_symbol_chunk(std::string name, store::DbHandle db,
                                                               SeenChunks& seen, float score) {
  auto reading =
      store::run_query_reads([name = std::move(name), db = std::move(db)](store::QueryReads& reads) {
        return symbol_chunk_now(reads, db, name);
      });
  auto found = co_await std::move(reading);
  co_return unseen_hit(std::move(found), seen, score);
}

platform::Task<std::vector<CandidateHit>> expand_graph(const std::vector<CandidateHit>& seeds,
                                                       const DbSnapshot& dbs, std::uint32_t schema_version) {
  if (dbs.empty() || seeds.empty()) co_return std::vector<CandidateHit>();
  std::vector<Seed> wanted;
  wanted.reserve(seeds.size());
  for (const auto& s : seeds)
    wanted.push_back(Seed{choose_db(dbs, s.file), s.file, s.line_start, s.line_end, s.score});
  auto expanding =
      store::run_query_reads([wanted = std::move(wanted), schema_version](store::QueryReads& reads) {
        return expand_now(reads, wanted, schema_version);
      });
  co_return co_await std::move(expanding);
}

std::vector<std::string> collect_neighbours(const std::vector<std::pair<std::string, std::string>>& pairs,
                                            std::string_view own_file) {
  const std::string_view own_dir = parent_dir(own_file);
  std::unordered_set<std::string_view> seen;
  std::vector<std::pair<int, std::string_view>> ranked;
  for (const auto& [name, file] : pairs) {
    const std::string_view s = short_name(name);
    if (!seen.insert(s).second) continue;
    const int rank = file == own_file ? 0 : parent_dir(file) == own_dir ? 1 : 2;
    ranked.emplace_back(rank, s);
  }
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const auto& [rank, s] : ranked) out.emplace_back(s);
  return out;
}

platform::Task<std::vector<std::optional<NeighbourInfo>>> collect_neighbour_records(
    const std::vector<CandidateHit>& candidates, const DbSnapshot& dbs, std::uint32_t schema_version) {
  auto collecting = store::run_query_reads(
      [wanted = neighbours_wanted(candidates, dbs), schema_version](store::QueryReads& reads) {
        return neighbour_records_now(reads, wanted, schema_version);
      });
  co_return co_await std::move(collecting);
}

std::optional<std::string> choose_root(const DbSnapshot& dbs, std::string_view file) {
  const std::string* best = nullptr;
  for (const auto& entry : dbs) {
    if (!path_within_root(file, entry.first)) continue;
    if (best == nullptr || entry.first.size() > best->size() ||
        (entry.first.size() == best->size() && entry.first < *best)) {
      best = &entry.first;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

platform::RepoFileReaderOptions lines_reader_options(std::string root) {
  return platform::RepoFileReaderOptions{.root = std::move(root), .max_bytes = platform::REPO_FILE_NO_LIMIT};
}

platform::Task<std::vector<std::optional<std::string>>> read_current_lines(
    const std::vector<CandidateHit>& candidates, const DbSnapshot& dbs) {
  auto reading = platform::spawn_blocking(
      [wanted = lines_wanted(candidates, dbs)] { return current_lines_now(wanted); });
  co_return co_await std::move(reading);
}

platform::Task<LinesAndNeighbours> read_lines_and_neighbours(const std::vector<CandidateHit>& candidates,
                                                             const DbSnapshot& dbs,
                                                             std::uint32_t schema_version) {
  // One job: the files are read on some threads while the edges are read on others.
  auto reading = store::run_query_reads([lines = lines_wanted(candidates, dbs),
                                         edges = neighbours_wanted(candidates, dbs),
                                         schema_version](store::QueryReads& reads) {
    LinesAndNeighbours out;
    tbb::parallel_invoke([&] { out.lines = current_lines_now(lines); },
                         [&] { out.neighbours = neighbour_records_now(reads, edges, schema_version); });
    return out;
  });
  co_return co_await std::move(reading);
}

Result<std::string> read_file_lines(const platform::RepoFileReader& reader, const std::string& path,
                                    std::uint32_t line_start, std::uint32_t line_end) {
  RangeLines lines({{line_start, line_end}});
  auto read = reader.read_text_pieces(path, [&](std::string_view piece) { lines.feed(piece); });
  if (!read) return std::unexpected(read_error(read.error(), path));
  return lines.numbered(path, line_start, line_end);
}

Result<std::string> file_lines_of(const Result<std::string>& read, const std::string& path,
                                  std::uint32_t line_start, std::uint32_t line_end) {
  if (!read) return std::unexpected(read_error(read.error(), path));
  const LinePrefix prefix(*read, LinePrefix::lines_needed(line_start, line_end));
  return prefix.numbered(path, line_start, line_end);
}

std::optional<Slice> slice_lines(std::string_view text, std::uint32_t first_line, std::uint32_t from,
                                 std::uint32_t to) {
  const auto lines = lines_of(text);
  const std::uint64_t a = from < first_line ? 0 : static_cast<std::uint64_t>(from) - first_line;
  const std::uint64_t b = std::min<std::uint64_t>(
      lines.size(), (to < first_line ? 0 : static_cast<std::uint64_t>(to) - first_line) + 1);
  if (a >= b) return std::nullopt;
  Slice s;
  for (std::uint64_t i = a; i < b; ++i) {
    if (i > a) s.text.push_back('\n');
    s.text += lines[i];
  }
  s.line_start = static_cast<std::uint32_t>(first_line + a);
  s.line_end = static_cast<std::uint32_t>(first_line + b - 1);
  return s;
}

Slice whole_text(std::string text, std::uint32_t first_line) {
  const std::uint64_t n = lines_of(text).size();
  const std::uint64_t last = n == 0 ? first_line : static_cast<std::uint64_t>(first_line) + n - 1;
  Slice s;
  s.text = std::move(text);
  s.line_start = first_line;
  s.line_end =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(last, std::numeric_limits<std::uint32_t>::max()));
  return s;
}

}  // namespace orvane::query

/*
 * Turns raw edges, which name their target only by text, into call rows between concrete symbols.
 * A SymbolNameMap groups the known symbols by name, pick_target_symbol chooses one candidate for
 * each raw edge, and flush_edge_batch writes the results. resolve_edges_phase2 rebuilds the whole
 * table page by page, while resolve_edges_incremental works out which files need resolving again
 * and either replaces their calls or rewrites everything. Both run their store calls on the
 * blocking pool and await each before starting the next, so deletes, writes and index rebuilds
 * happen in the order written.
 */
#include "indexing/pipeline/resolve.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/base.h"
#include "indexing/import_resolver/import_resolver.h"
#include "parsing/parsing.h"
#include "store/store.h"

namespace orvane::indexing {

namespace {

using Clock = std::chrono::steady_clock;
using platform::Task;
constexpr const char* kTarget = "orvaned::indexing::pipeline";

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Error label(std::string_view l, Error e) { return Error::labelled(std::string(l), std::move(e)); }

// Accepts both separators: "src/a.cc" gives "src", and "a.cc" gives an empty view, so files at the
// root share the empty directory.
std::string_view dir_part(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? std::string_view{} : path.substr(0, pos);
}

// Candidates of one name are sorted by file and then lines, so the first hit is the topmost symbol
// in that file. The pointer refers into the map and lasts only as long as the map's candidate
// list.
const SymbolCandidate* first_in_file(const SymbolCandidates& c, std::string_view file) {
  for (const auto& s : c) {
    if (s.file == file) return &s;
  }
  return nullptr;
}

// The first match that is not generated, else the first match, else none.
template <class Pred>
const SymbolCandidate* prefer_handwritten(const SymbolCandidates& c, Pred match) {
  const SymbolCandidate* first = nullptr;
  for (const auto& s : c) {
    if (!match(s)) continue;
    if (!parsing::is_generated_file(s.file)) return &s;
    if (first == nullptr) first = &s;
  }
  return first;
}

// Texts are copied into blocks of this size (a longer text gets a block of its own).
constexpr std::size_t kTextBlockBytes = std::size_t{1} << 20;

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

Status fault_at(const FaultHook& hook, std::string_view point) { return hook ? hook(point) : ok(); }

// Joins the two stored parts again. The size check matters because an empty tail is kept as a null
// pointer.
std::string SymbolCandidate::fqn() const {
  std::string out;
  out.reserve((fqn_after_file ? file.size() : 0) + fqn_tail_size);
  if (fqn_after_file) out.append(file);
  if (fqn_tail_size > 0) out.append(fqn_tail, fqn_tail_size);
  return out;
}

SymbolNameMap::SymbolNameMap() = default;
SymbolNameMap::~SymbolNameMap() = default;
// The defaulted moves hand over the heap blocks without relocating their characters, so the views
// held by names and candidates stay valid in the new owner.
SymbolNameMap::SymbolNameMap(SymbolNameMap&&) noexcept = default;
SymbolNameMap& SymbolNameMap::operator=(SymbolNameMap&&) noexcept = default;

// Copies text into the current block and returns a view that lives as long as the map's blocks.
// When the text does not fit, the rest of the current block is given up and a new one opened: a 3
// MiB text gets a block of exactly 3 MiB, which is then full, so the next non-empty text opens
// another.
std::string_view SymbolNameMap::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > block_left_) {
    const std::size_t size = std::max(kTextBlockBytes, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    block_at_ = blocks_.back().get();
    block_left_ = size;
    block_bytes_ += size;
  }
  std::memcpy(block_at_, text.data(), text.size());
  const std::string_view kept(block_at_, text.size());
  block_at_ += text.size();
  block_left_ -= text.size();
  return kept;
}

// Linear probing over a table whose size is a power of two, so the mask replaces a modulo: with 16
// slots, hash 31 starts at slot 15 and goes on at slot 0. A slot holds a name's index plus one,
// and 0 means free. The table must not be empty, and a free slot must exist or a search for an
// absent name would not end; add keeps both true.
std::size_t SymbolNameMap::slot_of(std::string_view name, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0 || names_[s - 1].text == name) return i;
  }
}

// Goes from 0 to 16 slots and doubles after that, which keeps the size a power of two. Every entry
// is placed again because the mask has changed; the name indexes themselves stay the same.
void SymbolNameMap::grow_slots() {
  std::vector<std::uint32_t> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(16, old.size() * 2), 0);
  for (std::uint32_t s : old) {
    if (s != 0) slots_[slot_of(names_[s - 1].text, hash_of(names_[s - 1].text))] = s;
  }
}

SymbolCandidates SymbolNameMap::find(std::string_view name) const {
  // An empty map has no slots, and slot_of would then index into nothing.
  if (slots_.empty()) return {};
  const std::uint32_t s = slots_[slot_of(name, hash_of(name))];
  return s == 0 ? SymbolCandidates{} : at(s - 1);
}

// The range is right only after finish has set each name's first index; until then the candidates
// still lie in load order.
SymbolCandidates SymbolNameMap::at(std::size_t i) const {
  const Name& n = names_[i];
  return SymbolCandidates{n.text, std::span<const SymbolCandidate>(candidates_).subspan(n.first, n.count)};
}

// Counts capacities and whole text blocks, including their unused ends, so it reports the memory
// held and not the memory filled.
std::size_t SymbolNameMap::bytes() const {
  return block_bytes_ + candidates_.capacity() * sizeof(SymbolCandidate) + names_.capacity() * sizeof(Name) +
         slots_.capacity() * sizeof(std::uint32_t);
}

void SymbolNameMapBuilder::reserve(std::size_t rows) {
  map_.candidates_.reserve(rows);
  name_of_.reserve(rows);
}

// Copies every text it needs, so the caller's views may die after the call. Candidates are
// appended in load order, and name_of_ records the name index of each at the same position for
// finish to group by.
void SymbolNameMapBuilder::add(std::string_view fqn, std::string_view file, std::string_view name,
                               std::int64_t line_start, std::int64_t line_end) {
  SymbolCandidate c;
  // Each distinct path is stored once and shared by its candidates. The set holds views of the
  // kept copy, not of the caller's text.
  if (auto f = files_.find(file); f != files_.end()) {
    c.file = *f;
  } else {
    c.file = map_.keep(file);
    files_.insert(c.file);
  }
  std::string_view tail = fqn;
  // A symbol whose fqn begins with its file path stores only the remainder: for file "a/b.ts" and
  // fqn "a/b.ts::run" the tail is "::run", and fqn() puts the path back in front.
  if (fqn.starts_with(file)) {
    c.fqn_after_file = true;
    tail.remove_prefix(file.size());
  }
  c.fqn_tail = map_.keep(tail).data();
  c.fqn_tail_size = static_cast<std::uint32_t>(tail.size());
  c.line_start = line_start;
  c.line_end = line_end;
  // Grows before the slot is looked up, since growing moves the slots. The table stays at most
  // half full: with 16 slots, 8 names fit, and the next call sees 18 > 16 and doubles it.
  if ((map_.names_.size() + 1) * 2 > map_.slots_.size()) map_.grow_slots();
  const std::size_t slot = map_.slot_of(name, hash_of(name));
  if (map_.slots_[slot] == 0) {
    map_.names_.push_back(SymbolNameMap::Name{map_.keep(name), 0, 0});
    map_.slots_[slot] = static_cast<std::uint32_t>(map_.names_.size());
  }
  const std::uint32_t id = map_.slots_[slot] - 1;
  ++map_.names_[id].count;
  map_.candidates_.push_back(c);
  name_of_.push_back(id);
}

// Consumes the builder: the map is moved out, so add must not be called afterwards.
SymbolNameMap SymbolNameMapBuilder::finish() && {
  auto& names = map_.names_;
  auto& list = map_.candidates_;
  // Each name's candidates in one run, in load order: every candidate's place, then the
  // candidates moved there along the permutation's cycles.
  {
    // A counting sort. Running sums of the counts give each name its first place, then every
    // candidate takes the next free place of its name. With name_of_ {0, 1, 0} the names start at
    // 0 and 2, and the places become {0, 2, 1}.
    std::vector<std::uint32_t> next(names.size());
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      names[i].first = next[i] = at;
      at += names[i].count;
    }
    std::vector<std::uint32_t>& place = name_of_;
    for (auto& p : place) p = next[p]++;
  }
  std::vector<std::uint32_t>& place = name_of_;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Each swap puts one candidate in its final place, so the whole pass needs no second list and
    // fewer swaps than there are candidates. For places {0, 2, 1}, index 1 swaps with index 2 and
    // the order is done.
    while (place[i] != i) {
      const std::uint32_t j = place[i];
      std::swap(list[i], list[j]);
      std::swap(place[i], place[j]);
    }
  }
  // `place` is a reference to name_of_, so it is empty from here on.
  name_of_ = {};
  files_ = {};
  const auto by_position = [](const SymbolCandidate& a, const SymbolCandidate& b) {
    // Paths are stored once, so equal pointers settle the common case of the same file without
    // comparing the text.
    if (a.file.data() != b.file.data() && a.file != b.file) return a.file < b.file;
    if (a.line_start != b.line_start) return a.line_start < b.line_start;
    return a.line_end < b.line_end;
  };
  for (const auto& n : names) {
    if (n.count < 2) continue;
    const auto from = list.begin() + n.first;
    // Must be stable: candidates equal in file and lines keep their load order, and
    // names_whose_targets_differ relies on that order when it compares two states.
    std::stable_sort(from, from + n.count, by_position);
  }
  names.shrink_to_fit();
  return std::move(map_);
}

// Candidates that tie on file and lines keep the order of `rows`, so the order of the rows can
// decide which one is picked.
SymbolNameMap build_symbol_name_map(const std::vector<SymbolPosRow>& rows) {
  SymbolNameMapBuilder b;
  b.reserve(rows.size());
  for (const auto& r : rows) b.add(r.fqn, r.file, r.name, r.line_start, r.line_end);
  return std::move(b).finish();
}

// Tries the strongest hint first: the import path, then a candidate in the calling file, then any
// candidate, with handwritten files preferred. An import that leads nowhere falls through to the
// later steps, so the result is null only when there are no candidates.
const SymbolCandidate* pick_target_symbol(const SymbolCandidates& candidates, std::string_view from_file,
                                          const std::optional<std::string>& import_path) {
  if (candidates.empty()) return nullptr;
  if (import_path) {
    const auto lang = parsing::detect_language(from_file);
    using parsing::Language;
    // These languages skip the import resolver and go straight to the plain path comparison below.
    if (lang != Language::Java && lang != Language::C && lang != Language::Cpp && lang != Language::Other) {
      // The resolver is told only of files that define the called name, and no_files gives it no
      // file text to read.
      PathSet known;
      for (const auto& c : candidates) known.insert(c.file);
      const TextReader no_files = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
      if (auto path = resolve_import(*import_path, from_file, lang, known, no_files)) {
        if (const auto* hit = first_in_file(candidates, *path)) return hit;
        // The resolved path may hold no candidate itself. It is then tried as a module that leads
        // to the called name in another of the known files.
        if (auto module = resolve_module_candidates(*path, candidates.name, known, 0)) {
          if (const auto* hit = first_in_file(candidates, *module)) return hit;
        }
      }
    }
    const std::string& ip = *import_path;
    // An import with a slash is matched against the end of the candidate's path: "net/http.h"
    // finds "src/net/http.h". One without a slash looks for a candidate in the caller's own
    // directory.
    if (ip.find('/') != std::string::npos) {
      if (const auto* hit = prefer_handwritten(candidates, [&](const SymbolCandidate& s) {
            return s.file.size() >= ip.size() && s.file.ends_with(ip);
          })) {
        return hit;
      }
    } else {
      const auto caller_dir = dir_part(from_file);
      if (const auto* hit = prefer_handwritten(candidates, [&](const SymbolCandidate& s) {
            // A candidate without a file has an empty directory part too; without this check it
            // would match every caller at the root.
            return !s.file.empty() && dir_part(s.file) == caller_dir;
          })) {
        return hit;
      }
    }
  }
  // Taken even when the calling file is generated, since a definition in the same file is the
  // closest match.
  if (const auto* hit = first_in_file(candidates, from_file)) return hit;
  return prefer_handwritten(candidates, [](const SymbolCandidate&) { return true; });
}

// Every text is copied, so the edge may outlive both the map and the raw edge. Braced initialisers
// run from left to right, so the copy of fqn is made before the last one moves it away.
ResolvedEdge resolved_edge(const store::RawEdgeRecord& e, const SymbolCandidate& t) {
  std::string fqn = t.fqn();
  return ResolvedEdge{e.from_fqn,          fqn,        e.from_file,
                      std::string(t.file), e.from_fqn, static_cast<std::int64_t>(e.line),
                      std::move(fqn)};
}

// Appends to `out` without clearing it, which lets the full rebuild collect several pages in one
// batch. A raw edge yields at most one resolved edge, and one whose name is unknown is logged and
// dropped.
void resolve_raw_edges_in_memory(const SymbolNameMap& map, const std::vector<store::RawEdgeRecord>& edges,
                                 std::vector<ResolvedEdge>& out, std::string_view lbl) {
  for (const auto& e : edges) {
    const SymbolCandidates candidates = map.find(e.to_name);
    if (candidates.empty()) {
      log::debug(kTarget, std::string(lbl) + ": dropping unresolved raw edge (in-memory map)",
                 {{"name", e.to_name}});
      continue;
    }
    if (const auto* t = pick_target_symbol(candidates, e.from_file, e.import_path))
      out.push_back(resolved_edge(e, *t));
  }
}

// Takes the handle and edges by value because a coroutine's frame must own what it uses after a
// suspension. The rows then move into the job, so they live until the pool thread has written
// them.
Task<Status> flush_edge_batch(store::DbHandle db, std::vector<ResolvedEdge> edges) {
  if (edges.empty()) co_return ok();
  std::vector<store::CallRow> rows;
  rows.reserve(edges.size());
  for (auto& e : edges) {
    rows.push_back(store::CallRow{std::move(e.in), std::move(e.out), e.line, std::move(e.in_file),
                                  std::move(e.out_file), std::move(e.in_name), std::move(e.out_name)});
  }
  auto job = [db, rows = std::move(rows)] { return store::blocking::insert_call_rows(*db, rows); };
  auto st = co_await platform::spawn_blocking(std::move(job));
  if (!st) co_return std::unexpected(label("flush_edge_batch: INSERT RELATION", std::move(st.error())));
  co_return ok();
}

Task<Result<SymbolNameMap>> load_symbol_name_map(store::DbHandle db) {
  auto job = [db]() -> Result<SymbolNameMap> {
    SymbolNameMapBuilder builder;
    // The count only sizes the buffers, so a failure here is ignored; a failure of the visit below
    // is returned.
    if (auto n = store::blocking::count_symbols(*db); n && *n > 0)
      builder.reserve(static_cast<std::size_t>(*n));
    auto st = store::blocking::visit_symbol_positions(*db, [&](const store::blocking::SymbolPosView& r) {
      builder.add(r.fqn, r.file, r.name, r.line_start, r.line_end);
    });
    if (!st) return std::unexpected(st.error());
    return std::move(builder).finish();
  };
  co_return co_await platform::spawn_blocking(std::move(job));
}

// The order of steps matters: old calls are deleted, indexes dropped, edges written, indexes built
// again, and the edges_resolved marker set last. An error or cancellation returns at once and
// undoes nothing, so the table may then be empty or partly filled and its indexes absent.
Task<Status> resolve_edges_phase2(std::string repo, store::DbHandle db,
                                  std::optional<platform::CancellationToken> cancel, FaultHook fault) {
  {
    auto job = [db] { return store::blocking::delete_all_calls(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2: delete calls", std::move(st.error())));
    }
  }
  std::uint64_t total = 0;
  {
    auto job = [db] { return store::blocking::count_raw_edges(*db); };
    auto n = co_await platform::spawn_blocking(std::move(job));
    if (!n) co_return std::unexpected(label("phase2: count raw_edge", std::move(n.error())));
    total = *n;
  }
  log::info(kTarget, "phase2: starting edge resolution", {{"repo", repo}, {"total_raw_edges", total}});
  // Nothing to resolve still counts as a finished pass, so the marker is set; the indexes have not
  // been dropped yet and need no rebuild.
  if (total == 0) {
    auto job = [db] { return store::blocking::set_index_meta(*db, "edges_resolved", "1"); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2: set edges_resolved marker (empty)", std::move(st.error())));
    }
    co_return ok();
  }
  auto t0 = Clock::now();
  auto loaded = co_await load_symbol_name_map(db);
  if (!loaded) co_return std::unexpected(label("phase2: load all symbols", std::move(loaded.error())));
  SymbolNameMap map = std::move(*loaded);
  log::info(kTarget, "phase2: loaded all symbols",
            {{"repo", repo},
             {"symbol_count", map.candidate_count()},
             {"name_count", map.size()},
             {"map_bytes", map.bytes()},
             {"sym_load_ms", ms_since(t0)}});
  t0 = Clock::now();
  {
    auto job = [db] { return store::blocking::drop_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2: drop calls indexes", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2: dropped calls indexes", {{"repo", repo}, {"idx_drop_ms", ms_since(t0)}});

  // One ordered pass over the table, a page of PHASE2_PAGE_EDGES raw edges at a time: at most one
  // page of raw edges is held beside the candidate map and the pending batch.
  const auto loop_start = Clock::now();
  std::string cursor;
  std::vector<ResolvedEdge> batch;
  std::uint64_t pages = 0, scan_ms = 0, resolve_ms = 0;
  for (bool more = true; more;) {
    // Cancellation is looked at only here, before each page. The tail flush and the index rebuild
    // run to their end once the loop is over.
    if (cancel && cancel->is_cancelled()) {
      log::info(kTarget, "phase2: cancelled at page boundary", {{"repo", repo}});
      co_return std::unexpected(cancelled_error());
    }
    auto ts = Clock::now();
    auto job = [db, cursor] { return store::blocking::raw_edge_scan_page(*db, cursor, PHASE2_PAGE_EDGES); };
    auto page = co_await platform::spawn_blocking(std::move(job));
    if (!page) co_return std::unexpected(label("phase2: scan raw_edge page", std::move(page.error())));
    scan_ms += ms_since(ts);
    if (page->edges.empty()) break;
    // A short page is the last one. When the edges fill their pages exactly, one more scan returns
    // an empty page and the break above ends the loop.
    more = page->edges.size() == PHASE2_PAGE_EDGES;
    cursor = std::move(page->last_key);
    ++pages;
    ts = Clock::now();
    resolve_raw_edges_in_memory(map, page->edges, batch, "phase2");
    resolve_ms += ms_since(ts);
    // Checked after a whole page has been resolved, so a batch can exceed the threshold, but by
    // less than one page, as each raw edge adds at most one entry.
    if (batch.size() >= PHASE2_FLUSH_EDGES) {
      auto t = flush_edge_batch(db, std::move(batch));
      // The call above has already moved the edges into the task's own parameter; clearing gives
      // the moved-from vector a definite empty state before the next page appends to it.
      batch.clear();
      if (auto st = co_await std::move(t); !st) {
        co_return std::unexpected(label("phase2: flush edge batch", std::move(st.error())));
      }
      // Runs after the batch is written, so a hook can stop the pass with part of the calls
      // stored. Its error is returned without a label.
      if (auto st = fault_at(fault, "phase2: after flush"); !st) co_return st;
    }
  }
  map = {};  // not held through the index build
  log::info(kTarget, "phase2: raw_edge scan + resolve complete",
            {{"repo", repo},
             {"pages_processed", pages},
             {"scan_ms_total", scan_ms},
             {"resolve_ms_total", resolve_ms},
             {"load_elapsed_ms", ms_since(loop_start)}});
  t0 = Clock::now();
  {
    auto t = flush_edge_batch(db, std::move(batch));
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label("phase2: flush tail edge batch", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2: tail flush complete", {{"repo", repo}, {"flush_tail_ms", ms_since(t0)}});
  t0 = Clock::now();
  {
    auto job = [db] { return store::blocking::define_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2: rebuild calls indexes", std::move(st.error())));
    }
  }
  log::info(kTarget, "phase2: rebuilt calls indexes synchronously",
            {{"repo", repo}, {"idx_rebuild_ms", ms_since(t0)}});
  {
    // Set only after every write and the index rebuild have succeeded, so no failure above can
    // reach it.
    auto job = [db] { return store::blocking::set_index_meta(*db, "edges_resolved", "1"); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("phase2: set edges_resolved marker", std::move(st.error())));
    }
  }
  log::info(kTarget, "Phase 2 edge resolution complete", {{"repo", repo}});
  co_return ok();
}

namespace {

// One symbol as the candidate lists order it within its file.
struct ListedSymbol {
  // Views into the row strings, so the ResolutionInputs they were read from must outlive the list.
  std::string_view name, fqn;
  std::int64_t line_start = 0, line_end = 0;
};

// The rows of `symbols` (fqn, name, line_start and line_end joined by NUL), or none when one does
// not read so.
std::optional<std::vector<ListedSymbol>> listed_symbols(const std::vector<std::string>& symbols) {
  std::vector<ListedSymbol> out;
  out.reserve(symbols.size());
  for (const auto& row : symbols) {
    std::string_view parts[4];
    std::string_view rest = row;
    for (int i = 0; i < 4; ++i) {
      const auto nul = rest.find('\0');
      // Requires exactly three separators: the first three parts must end in NUL and the fourth
      // must not. A row with two or four NULs makes the whole list unreadable.
      if ((nul == std::string_view::npos) != (i == 3)) return std::nullopt;
      parts[i] = rest.substr(0, nul);
      rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
    }
    ListedSymbol s{parts[1], parts[0]};
    for (auto [text, out_int] : {std::pair{parts[2], &s.line_start}, std::pair{parts[3], &s.line_end}}) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out_int);
      // The number must fill its part: "12" is read, while "12x" and an empty part are refused.
      if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    }
    out.push_back(s);
  }
  // A name's candidates are ordered by file, then lines; ties keep the load order, which is the
  // order of their keys (the fqns).
  std::sort(out.begin(), out.end(), [](const ListedSymbol& a, const ListedSymbol& b) {
    return std::tie(a.name, a.line_start, a.line_end, a.fqn) <
           std::tie(b.name, b.line_start, b.line_end, b.fqn);
  });
  return out;
}

}  // namespace

std::vector<std::string> names_whose_targets_differ(const store::blocking::ResolutionInputs& before,
                                                    const store::blocking::ResolutionInputs& now) {
  const auto a = listed_symbols(before.symbols);
  const auto b = listed_symbols(now.symbols);
  std::set<std::string> out;
  // When either state cannot be read, every name of both is reported, which costs extra resolving
  // but misses no caller.
  if (!a || !b) {
    out.insert(before.names.begin(), before.names.end());
    out.insert(now.names.begin(), now.names.end());
    return {out.begin(), out.end()};
  }
  // Both lists are grouped by name: walk the groups side by side.
  std::size_t i = 0, j = 0;
  while (i < a->size() || j < b->size()) {
    std::string_view name;
    // Takes the smaller of the two leading names. If only one side has it, the other group is
    // empty, the lengths differ and the name is reported.
    if (j == b->size() || (i < a->size() && (*a)[i].name < (*b)[j].name)) {
      name = (*a)[i].name;
    } else {
      name = (*b)[j].name;
    }
    std::size_t i_end = i, j_end = j;
    while (i_end < a->size() && (*a)[i_end].name == name) ++i_end;
    while (j_end < b->size() && (*b)[j_end].name == name) ++j_end;
    bool same = i_end - i == j_end - j;
    for (std::size_t k = 0; same && k < i_end - i; ++k) same = (*a)[i + k].fqn == (*b)[j + k].fqn;
    if (!same) out.emplace(name);
    i = i_end;
    j = j_end;
  }
  return {out.begin(), out.end()};
}

// True from half of the raw edges up: 50 of 100 gives 100 >= 100, while 49 gives 98. The first
// test keeps an empty set from rewriting an empty table, where 0 >= 0 would hold.
bool rewrites_all_calls(std::size_t set_raw_edges, std::uint64_t raw_edges) {
  return set_raw_edges > 0 && set_raw_edges * 2 >= raw_edges;
}

// Weighs one full load against a lookup by name. With no symbols at all it is true, and the load
// then yields an empty map.
bool loads_every_symbol(std::size_t called_names, std::uint64_t symbols) {
  return called_names * WHOLE_MAP_NAME_FACTOR >= symbols;
}

// Keeps `changed` as given and appends each further file once: {a, b}, {b, c} and {c, d} give {a,
// b, c, d}. Duplicates within `changed` itself survive.
std::vector<std::string> build_resolve_set(const std::vector<std::string>& changed,
                                           const std::vector<std::string>& callers,
                                           const std::vector<std::string>& expansion) {
  std::vector<std::string> set = changed;
  std::unordered_set<std::string> seen(changed.begin(), changed.end());
  for (const auto* list : {&callers, &expansion}) {
    for (const auto& f : *list) {
      if (seen.insert(f).second) set.push_back(f);
    }
  }
  return set;
}

// Has to run while the old rows are still stored, because its result is the earlier state that
// resolve_edges_incremental compares with. The entries of inputs and files correspond by position.
Task<Result<BeforeDelete>> read_before_delete(store::DbHandle db, std::vector<std::string> deleted,
                                              std::vector<std::string> changed) {
  auto job = [db, deleted = std::move(deleted), changed = std::move(changed)]() -> Result<BeforeDelete> {
    BeforeDelete out;
    out.deleted.insert(deleted.begin(), deleted.end());
    // Views the captured lists and not out.files, whose strings may move when that vector grows.
    std::unordered_set<std::string_view> seen;
    for (const auto* list : {&deleted, &changed}) {
      for (const auto& f : *list) {
        if (seen.insert(f).second) out.files.push_back(f);
      }
    }
    auto inputs = store::blocking::resolution_inputs_of(*db, out.files);
    if (!inputs) return std::unexpected(inputs.error());
    out.inputs = std::move(*inputs);
    return out;
  };
  co_return co_await platform::spawn_blocking(std::move(job));
}

// With `before`, only callers of names whose candidates changed are added to the changed files;
// without it, callers of every name in those files are, along with the given callers. It does not
// touch the edges_resolved marker, and an empty `changed` returns before any store call, even when
// `before` lists deleted files.
Task<Status> resolve_edges_incremental(const IndexPipeline& pipeline, store::DbHandle db,
                                       std::vector<std::string> changed, std::vector<std::string> callers,
                                       std::shared_ptr<const BeforeDelete> before) {
  if (changed.empty()) co_return ok();
  const std::string repo = pipeline.root;
  const auto set_start = Clock::now();
  // The paths whose resolution inputs are what they were: nothing another file's resolution reads
  // has changed with them.
  auto unchanged = std::make_shared<std::unordered_set<std::string>>();
  std::vector<std::string> names;
  if (before) {
    // Reads the same file list as the earlier snapshot, so entry i of both results belongs to the
    // same file.
    auto job = [db, before] { return store::blocking::resolution_inputs_of(*db, before->files); };
    auto now = co_await platform::spawn_blocking(std::move(job));
    if (!now) {
      co_return std::unexpected(
          label("incremental phase2: collect symbol names in changed files", std::move(now.error())));
    }
    // Every edge into a symbol was resolved from a raw edge calling the symbol's name, so the files
    // whose raw edges call a name whose candidates changed are all the callers to resolve again.
    std::set<std::string> changed_names;
    for (std::size_t i = 0; i < before->files.size(); ++i) {
      const auto& f = before->files[i];
      auto moved = names_whose_targets_differ(before->inputs[i], (*now)[i]);
      // A deleted file is not counted as unchanged, even if it defined no symbols.
      if (moved.empty() && !before->deleted.contains(f)) {
        unchanged->insert(f);
        continue;
      }
      changed_names.insert(std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
    }
    names.assign(changed_names.begin(), changed_names.end());
    // The raw edges calling the changed names yield all the callers needed, so the given list
    // would only add files whose targets are the same.
    callers.clear();
  } else {
    auto job = [db, changed] { return store::blocking::symbol_names_in_files(*db, changed); };
    auto got = co_await platform::spawn_blocking(std::move(job));
    if (!got) {
      co_return std::unexpected(
          label("incremental phase2: collect symbol names in changed files", std::move(got.error())));
    }
    names = std::move(*got);
  }
  std::vector<std::string> expansion;
  if (!names.empty()) {
    auto job = [db, names] { return store::blocking::raw_edge_files_calling(*db, names); };
    auto got = co_await platform::spawn_blocking(std::move(job));
    if (!got) {
      co_return std::unexpected(
          label("incremental phase2: name-based expansion via raw_edge", std::move(got.error())));
    }
    expansion = std::move(*got);
  }
  const std::uint64_t set_ms = ms_since(set_start);
  auto resolve_set =
      std::make_shared<const std::vector<std::string>>(build_resolve_set(changed, callers, expansion));
  // The pages read each listed file, so each file is listed once.
  std::shared_ptr<const std::vector<std::string>> files_once;
  {
    std::vector<std::string> once;
    // The views stay valid because resolve_set owns the strings and is not modified.
    std::unordered_set<std::string_view> seen;
    for (const auto& f : *resolve_set) {
      if (seen.insert(f).second) once.push_back(f);
    }
    files_once = std::make_shared<const std::vector<std::string>>(std::move(once));
  }
  log::debug(kTarget, "incremental phase2: resolve_set built",
             {{"repo", repo}, {"changed", changed.size()}, {"resolve_set", resolve_set->size()}});
  // How much of the graph the set holds, from the index alone. A set of most raw edges resolves
  // every raw edge and rewrites the whole `calls` table, as the full rebuild does (one scan of the
  // table instead of a seek per file, no edges kept aside, the indexes dropped during the writes and
  // built again); a smaller set reads its own files' raw edges and replaces only their calls.
  auto t0 = Clock::now();
  std::uint64_t total_raw_edges = 0, set_raw_edges = 0;
  {
    auto job = [db, files_once]() -> Result<std::pair<std::uint64_t, std::uint64_t>> {
      auto total = store::blocking::count_raw_edges(*db);
      if (!total) return std::unexpected(total.error());
      auto in_set = store::blocking::raw_edge_count_of_files(*db, *files_once);
      if (!in_set) return std::unexpected(in_set.error());
      return std::pair{*total, *in_set};
    };
    auto n = co_await platform::spawn_blocking(std::move(job));
    if (!n) co_return std::unexpected(label("incremental phase2: count raw_edge", std::move(n.error())));
    std::tie(total_raw_edges, set_raw_edges) = *n;
  }
  const bool rewrite = rewrites_all_calls(set_raw_edges, total_raw_edges);
  // Every raw edge to resolve is read before anything is deleted: a failed read leaves the stored
  // edges as they were.
  std::vector<store::RawEdgeRecord> edges;
  // A rewrite deletes all calls, so it must resolve every raw edge; reading only the set's files
  // would lose the calls of all the others.
  if (rewrite) {
    auto job = [db] { return store::blocking::get_all_raw_edges(*db); };
    auto got = co_await platform::spawn_blocking(std::move(job));
    if (!got) co_return std::unexpected(label("incremental phase2: scan raw_edge", std::move(got.error())));
    edges = std::move(*got);
  } else {
    // One ordered pass over the set's files; each page reads only the whole files it holds.
    for (std::size_t next_file = 0; next_file < files_once->size();) {
      auto pjob = [db, files_once, next_file] {
        return store::blocking::raw_edge_page(*db, *files_once, next_file, INCREMENTAL_PAGE_ROWS);
      };
      auto page_read = co_await platform::spawn_blocking(std::move(pjob));
      if (!page_read)
        co_return std::unexpected(
            label("incremental phase2: scan raw_edge page", std::move(page_read.error())));
      next_file = page_read->next_file;
      for (auto& r : page_read->edges) edges.push_back(std::move(r.edge));
    }
  }
  const std::uint64_t scan_ms = ms_since(t0);
  // One candidate map for all of them, as the full rebuild's: every symbol when the edges call
  // many names, else the symbols of the names they call (the same lists for those names).
  t0 = Clock::now();
  std::vector<std::string> called;
  called.reserve(edges.size());
  for (const auto& e : edges) called.push_back(e.to_name);
  // Sorting and removing duplicates makes called.size() the number of distinct names, which
  // loads_every_symbol expects: foo, bar, foo counts as 2.
  std::sort(called.begin(), called.end());
  called.erase(std::unique(called.begin(), called.end()), called.end());
  std::uint64_t symbol_count = 0;
  {
    auto job = [db] { return store::blocking::count_symbols(*db); };
    auto n = co_await platform::spawn_blocking(std::move(job));
    if (!n) co_return std::unexpected(label("incremental phase2", std::move(n.error())));
    symbol_count = static_cast<std::uint64_t>(*n);
  }
  const bool whole = loads_every_symbol(called.size(), symbol_count);
  // Stays empty when no edge calls anything and the whole map is not wanted; find then returns no
  // candidates.
  SymbolNameMap map;
  if (whole) {
    auto loaded = co_await load_symbol_name_map(db);
    if (!loaded) {
      co_return std::unexpected(label("incremental phase2: load all symbols", std::move(loaded.error())));
    }
    map = std::move(*loaded);
  } else if (!called.empty()) {
    auto t = store::find_symbols_by_names_with_pos(db, std::move(called));
    auto rows = co_await std::move(t);
    if (!rows) co_return std::unexpected(label("incremental phase2", std::move(rows.error())));
    map = build_symbol_name_map(*rows);
  }
  std::vector<ResolvedEdge> resolved;
  resolved.reserve(edges.size());
  resolve_raw_edges_in_memory(map, edges, resolved, "incremental phase2");
  const std::uint64_t resolve_ms = ms_since(t0);
  // Saved for the timing log, because the list is emptied on the next line.
  const std::size_t raw_edges = edges.size();
  edges = {};
  map = {};
  t0 = Clock::now();
  // Deletion starts only after every raw edge has been read and resolved. What is deleted matches
  // what was read: all calls for a rewrite, otherwise those of files_once.
  if (rewrite) {
    auto djob = [db] { return store::blocking::delete_all_calls(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(djob)); !st) {
      co_return std::unexpected(label("incremental phase2: delete calls", std::move(st.error())));
    }
    auto xjob = [db] { return store::blocking::drop_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(xjob)); !st) {
      co_return std::unexpected(label("incremental phase2: drop calls indexes", std::move(st.error())));
    }
  } else {
    auto job = [db, files_once] { return store::blocking::delete_calls_from_files(*db, *files_once); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("incremental phase2: delete scoped calls", std::move(st.error())));
    }
  }
  const std::uint64_t delete_ms = ms_since(t0);
  // Written in batches as large as the full rebuild's.
  t0 = Clock::now();
  // Moves the edges out one slice at a time. With a flush size of N, 2N + 1 edges go out as N, N
  // and 1; with no edges the loop does not run and the deletion alone stands.
  for (std::size_t at = 0; at < resolved.size(); at += INCREMENTAL_FLUSH_EDGES) {
    const auto end = std::min(resolved.size(), at + INCREMENTAL_FLUSH_EDGES);
    std::vector<ResolvedEdge> batch(
        std::make_move_iterator(resolved.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(resolved.begin() + static_cast<std::ptrdiff_t>(end)));
    auto t = flush_edge_batch(db, std::move(batch));
    if (auto st = co_await std::move(t); !st) {
      co_return std::unexpected(label(end == resolved.size() ? "incremental phase2: flush tail edge batch"
                                                             : "incremental phase2: flush edge batch",
                                      std::move(st.error())));
    }
  }
  // Only a rewrite dropped the indexes; a smaller set wrote with them in place.
  if (rewrite) {
    auto job = [db] { return store::blocking::define_calls_indexes(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("incremental phase2: rebuild calls indexes", std::move(st.error())));
    }
  }
  // The writes above kept a current degree summary of `calls`; one that was not (a database
  // written before it, a write cut short) is counted whole here.
  {
    auto job = [db] { return store::blocking::ensure_call_degrees(*db); };
    if (auto st = co_await platform::spawn_blocking(std::move(job)); !st) {
      co_return std::unexpected(label("incremental phase2: call degree summary", std::move(st.error())));
    }
  }
  const std::uint64_t write_ms = ms_since(t0);
  log::info(kTarget, "incremental phase2: timings",
            {{"repo", repo},
             {"resolve_set_ms", set_ms},
             {"unchanged_files", unchanged->size()},
             {"set_raw_edges", set_raw_edges},
             {"raw_edges", raw_edges},
             {"scan_ms", scan_ms},
             {"symbol_count", symbol_count},
             {"whole_symbol_map", whole},
             {"rewrite_all_calls", rewrite},
             {"resolve_ms", resolve_ms},
             {"delete_ms", delete_ms},
             {"write_ms", write_ms}});
  log::info(kTarget, "incremental Phase 2 edge resolution complete",
            {{"repo", repo}, {"resolve_set", resolve_set->size()}});
  co_return ok();
}

}  // namespace orvane::indexing

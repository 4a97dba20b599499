/*
 * Answers read-only questions about one database: file and symbol counts, the embedding size, a
 * page of files, the chunks of a file and a graph of the most connected symbols. The work is done
 * by the synchronous functions in `blocking`; the coroutines of the same names at the end run them
 * through `spawn_blocking` and await the result. A failed read gives an error, not a partial
 * result. Engine errors are labelled with the step, while errors about a missing or mistyped field
 * value are passed on unlabelled.
 */
#include "store/view_ops.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/base.h"
#include "store/call_degrees.h"
#include "store/engine/database.h"
#include "store/index_ops.h"
#include "store/query_ops.h"
#include "store/rows.h"

namespace orvane::store {

namespace {

using blocking::DegreeLists;
using engine::Object;
using engine::Record;
using engine::Value;

using platform::Task;

Error label(std::string_view l, Error cause) { return Error::labelled(std::string(l), std::move(cause)); }

// Serves both as the size of a page by text and as the number of index keys gathered before their
// records are read.
constexpr std::size_t kPage = 512;

// A missing field and one that is not an integer both read as 0, so a damaged number does not fail
// a file list.
std::int64_t opt_int(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  if (v == nullptr) return 0;
  if (const auto* i = v->get_if<std::int64_t>()) return *i;
  return 0;
}

// On success the pointer is not null, but it comes from `find_field` and is no copy: `o` has to
// outlive its use. A field that is present but holds none passes here and is refused by the type
// checks of the callers below.
Result<const Value*> required(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  if (v == nullptr) return std::unexpected(Error("missing field `" + std::string(name) + "`"));
  return v;
}

Result<std::int64_t> required_int(const Object& o, std::string_view name) {
  auto v = required(o, name);
  if (!v) return std::unexpected(v.error());
  if (const auto* i = (*v)->get_if<std::int64_t>()) return *i;
  return std::unexpected(invalid_type(**v, "i64"));
}

Result<std::string> required_text(const Object& o, std::string_view name) {
  auto v = required(o, name);
  if (!v) return std::unexpected(v.error());
  if (const auto* s = (*v)->get_if<std::string>()) return *s;
  return std::unexpected(invalid_type(**v, "a string"));
}

std::optional<std::string> opt_text(const Object& o, std::string_view name) {
  const Value* v = engine::find_field(o, name);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = v->get_if<std::string>()) return *s;
  return std::nullopt;
}

// The file list page read through pages by text (a table without its path index: every page is a
// scan of the table).
Result<std::vector<MetaRow>> files_page_unindexed(const engine::Database& db, const std::string& repo,
                                                  bool filtered, const std::string& needle,
                                                  std::string_view step, std::size_t limit) {
  std::vector<MetaRow> out;
  std::string after;
  while (out.size() < limit) {
    auto page = db.page_by_text_field("file_meta", "path", after, kPage);
    if (!page) return std::unexpected(label(step, page.error()));
    for (const Record& r : *page) {
      auto path = required_text(r.fields, "path");
      if (!path) return std::unexpected(path.error());
      // Moved on before the filters, so a page whose rows are all passed over still advances the
      // next read; otherwise the loop would fetch the same page again.
      after = *path;
      // A record without a text `repo` gives nullopt, which is unequal to any string, so it is
      // passed over.
      if (opt_text(r.fields, "repo") != repo) continue;
      if (filtered && text::to_lower_unicode(*path).find(needle) == std::string::npos) continue;
      out.push_back(MetaRow{*path, opt_int(r.fields, "mtime"), opt_int(r.fields, "size"),
                            opt_int(r.fields, "chunk_count")});
      if (out.size() == limit) break;
    }
    // A short page is the last one. With 1100 rows the pages hold 512, 512 and 76; with 1024 a
    // third, empty page ends the loop.
    if (page->size() < kPage) break;
  }
  return out;
}

}  // namespace

namespace blocking {

Result<std::int64_t> count_indexed_files(const engine::Database& db, const std::string& repo) {
  // Counted from the stored bytes: a record whose first `repo` field is a well-formed text is
  // compared where it lies; any other record is decoded as the table's select decodes it.
  static constexpr std::string_view kRepo[] = {"repo"};
  const Value want(repo);
  std::int64_t n = 0;
  // The callback can only stop the scan by returning false, so a decoding error is carried out
  // through this variable and checked after the scan's own status.
  std::optional<Error> bad;
  auto st = db.scan_raw("file_meta", [&](std::string_view, std::string_view bytes) {
    engine::FieldReader fields(bytes);
    std::string_view key, value;
    std::optional<std::string_view> first;  // the first `repo` value, encoded
    // Reads to the end even after `repo` is found, because `failed()` can tell of damage in a
    // later field only once that field has been reached. Such a record goes to the decoder below,
    // which decides whether it is an error.
    while (fields.next(key, value)) {
      if (!first && key == "repo") first = value;
    }
    std::string_view text;
    if (!fields.failed()) {
      if (!first) return true;  // no `repo` field: not this repository's
      // A `repo` that is not a well-formed text falls through to the decoder as well, instead of
      // being counted as a mismatch.
      if (engine::read_text_view(*first, text)) {
        if (text == repo) ++n;
        return true;
      }
    }
    auto decoded = engine::decode_record_fields(bytes, kRepo);
    if (!decoded) {
      bad = decoded.error();
      return false;
    }
    const Value* v = engine::find_field(*decoded, "repo");
    if (v != nullptr && *v == want) ++n;
    return true;
  });
  if (!st) return std::unexpected(label("count indexed files", st.error()));
  if (bad) return std::unexpected(label("count indexed files", *bad));
  return n;
}

Result<std::int64_t> count_symbols(const engine::Database& db) {
  auto n = db.count("symbol");
  if (!n) return std::unexpected(label("count symbols", n.error()));
  return static_cast<std::int64_t>(*n);
}

Result<std::int64_t> sample_embedding_dim(const engine::Database& db) {
  // Three outcomes: unset when no chunk had an embedding, which gives 0; a size; or the error of
  // the first embedding found. That error ends the scan too, so an unreadable embedding is
  // reported and not skipped in favour of a later one.
  std::optional<Result<std::int64_t>> found;
  auto st = db.scan("chunk", [&](Record&& r) {
    const Value* v = engine::find_field(r.fields, "embedding");
    if (v == nullptr || v->is_none()) return true;
    auto e = deserialize_embedding(*v);
    if (!e) {
      found = std::unexpected(e.error());
    } else {
      found = static_cast<std::int64_t>(e->size());
    }
    return false;
  });
  if (!st) return std::unexpected(label("sample embedding dim", st.error()));
  return found ? *found : Result<std::int64_t>(0);
}

Result<std::vector<MetaRow>> files_page(const engine::Database& db, const std::string& repo,
                                        const std::optional<std::string>& filter, std::size_t limit) {
  // An empty filter counts as no filter.
  const bool filtered = filter.has_value() && !filter->empty();
  const std::string needle = filtered ? text::to_lower_unicode(*filter) : std::string();
  const std::string_view step = filtered ? "files_page: file_meta (filtered)" : "files_page: file_meta";
  std::vector<MetaRow> out;
  // Needed before the indexed path: there the size is compared with `limit` after a row is added,
  // so a limit of 0 would not be met and every matching row would be returned.
  if (limit == 0) return out;
  // Kept in a variable because `table` and `by_path` are pointers obtained through it.
  const auto cat = db.catalogue();
  const engine::TableState* table = cat->table("file_meta");
  const engine::IndexDef* by_path = table ? table->index_on("path") : nullptr;
  if (by_path == nullptr) return files_page_unindexed(db, repo, filtered, needle, step, limit);
  // The rows in path order: the entries of the path index (text values only, as a page by text
  // reads them) through one iterator, their records in batches, each read for the listed fields.
  std::string text_tag;
  engine::encode_index_value(Value(std::string()), text_tag);
  // An encoded empty text is its tag followed by two closing bytes; what remains is the prefix
  // that tells text entries from those of other types.
  text_tag.resize(text_tag.size() - 2);  // the tag alone
  static constexpr std::string_view kMetaFields[] = {"path", "repo", "mtime", "size", "chunk_count"};
  std::vector<std::string> keys;
  // The record callback returns nothing and cannot end a batch early. `bad` and `full` make it
  // ignore the remaining records, and then make `take_batch` return false.
  std::optional<Error> bad;
  bool full = false;
  // Reads the batch's records in order and keeps the rows that pass; false once `limit` are kept.
  auto take_batch = [&]() -> bool {
    auto read = db.get_raw_many("file_meta", keys, [&](std::size_t, std::optional<std::string_view> bytes) {
      if (bad || full || !bytes) return;  // a record gone since its entry was read is passed over
      auto fields = engine::decode_record_fields(*bytes, kMetaFields);
      if (!fields) {
        bad = label(step, fields.error());
        return;
      }
      auto path = required_text(*fields, "path");
      if (!path) {
        bad = path.error();
        return;
      }
      if (opt_text(*fields, "repo") != repo) return;
      if (filtered && text::to_lower_unicode(*path).find(needle) == std::string::npos) return;
      out.push_back(MetaRow{std::move(*path), opt_int(*fields, "mtime"), opt_int(*fields, "size"),
                            opt_int(*fields, "chunk_count")});
      if (out.size() == limit) full = true;
    });
    if (!read) bad = label(step, read.error());
    // Cleared after a failure or a full page too, so the leftover read after the scan does not
    // take the same batch twice.
    keys.clear();
    return !bad && !full;
  };
  std::string empty_text;  // a path equal to "", which the pages by text pass over
  engine::encode_index_value(Value(std::string()), empty_text);
  // Entries arrive in path order, so the rows need no sorting. Keys are gathered until there are
  // 512, then their records are read; a false from `take_batch` ends the scan early. With 700 text
  // entries, one batch is read during the scan and the other 188 after it.
  auto st = db.scan_index("file_meta", by_path->name, {}, [&](std::string_view rest, std::string_view key) {
    if (!rest.starts_with(text_tag) || rest == empty_text) return true;
    keys.emplace_back(key);
    return keys.size() < kPage || take_batch();
  });
  if (!st) return std::unexpected(label(step, st.error()));
  // Reads the last, incomplete batch, unless the page is already full or has failed.
  if (!bad && !full && !keys.empty()) take_batch();
  if (bad) return std::unexpected(*bad);
  return out;
}

// One chunk with a missing or mistyped required field fails the whole list; `symbol_ref` alone may
// be absent, which leaves `symbol` at its default. The embedding is deserialised just to learn its
// length.
Result<std::vector<ChunkDetailRow>> chunks_for_file(const engine::Database& db, const std::string& file) {
  auto rows = db.select_eq("chunk", "file", Value(file));
  if (!rows) return std::unexpected(label("chunks_for_file", rows.error()));
  std::vector<ChunkDetailRow> out;
  out.reserve(rows->size());
  for (const Record& r : *rows) {
    ChunkDetailRow row;
    auto ls = required_int(r.fields, "line_start");
    if (!ls) return std::unexpected(ls.error());
    auto le = required_int(r.fields, "line_end");
    if (!le) return std::unexpected(le.error());
    auto content = required_text(r.fields, "content");
    if (!content) return std::unexpected(content.error());
    auto emb = required(r.fields, "embedding");
    if (!emb) return std::unexpected(emb.error());
    auto values = deserialize_embedding(**emb);
    if (!values) return std::unexpected(values.error());
    row.line_start = *ls;
    row.line_end = *le;
    row.content = std::move(*content);
    row.embedding_dim = values->size();
    if (auto ref = opt_text(r.fields, "symbol_ref")) row.symbol = symbol_name_from_ref(*ref);
    out.push_back(std::move(row));
  }
  // The index hands equal file values over in key order; a stable sort keeps it for equal starts.
  std::stable_sort(out.begin(), out.end(), [](const ChunkDetailRow& a, const ChunkDetailRow& b) {
    return a.line_start < b.line_start;
  });
  // Cut after sorting, so the chunks kept are those that start earliest in the file.
  if (out.size() > CHUNKS_PER_FILE) out.resize(CHUNKS_PER_FILE);
  return out;
}

Result<CallGraph> call_graph(const engine::Database& db, std::size_t edge_limit, std::size_t node_limit) {
  // Asks for more names than there will be nodes, because the ranking uses the sum of both
  // degrees: a name in the middle of both lists can pass one that leads a single list. A
  // `node_limit` of 10 asks for 40.
  const std::size_t f = 4 * node_limit;
  // Both degree lists come from the degree summary when it is current, else from one read of
  // `calls`; a failure of either is the first list's.
  auto summary = blocking::top_call_degrees(db, f);
  if (!summary) return std::unexpected(label("call_graph: callee degree", summary.error()));
  DegreeLists lists;
  if (*summary) {
    lists = std::move(**summary);
  } else {
    auto counted = blocking::count_call_degrees(db, f);
    if (!counted) return std::unexpected(label("call_graph: callee degree", counted.error()));
    lists = std::move(*counted);
  }

  std::unordered_map<std::string, std::int64_t> degree;
  for (const auto* list : {&lists.callee, &lists.caller}) {
    // A name with 5 as callee and 3 as caller ranks with 8.
    for (const auto& [name, c] : *list) degree[name] += c;
  }
  std::vector<std::pair<std::string, std::int64_t>> ranked(degree.begin(), degree.end());
  // Equal degrees are settled by name. The pairs come from a hash map in no fixed order, so
  // without this the cut below could keep different names from run to run.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (ranked.size() > node_limit) ranked.resize(node_limit);
  CallGraph graph;
  if (ranked.empty()) return graph;
  const std::size_t hub_count = ranked.size();

  // The hubs' symbol records in one batch, each read for the fields of a node only.
  std::vector<std::string> hub_keys;
  hub_keys.reserve(ranked.size());
  for (const auto& [hub, deg] : ranked) hub_keys.push_back(hub);
  static constexpr std::string_view kNodeFields[] = {"name", "kind", "file", "line_start", "line_end"};
  // Slots follow the order of `ranked` and start as a success without a record, which is how a
  // name without a stored symbol stays. Errors are kept in their slot and reported in rank order
  // by the loop below.
  std::vector<Result<std::optional<Object>>> hub_records(hub_keys.size(), std::optional<Object>());
  auto read_hubs =
      db.get_raw_many("symbol", hub_keys, [&](std::size_t i, std::optional<std::string_view> bytes) {
        if (!bytes) return;
        auto fields = engine::decode_record_fields(*bytes, kNodeFields);
        hub_records[i] = fields ? Result<std::optional<Object>>(std::move(*fields))
                                : Result<std::optional<Object>>(std::unexpected(fields.error()));
      });
  if (!read_hubs) return std::unexpected(label("call_graph: hub symbols", read_hubs.error()));

  std::unordered_set<std::string> node_ids;
  for (std::size_t h = 0; h < ranked.size(); ++h) {
    const std::string& hub = ranked[h].first;
    auto& rec = hub_records[h];
    if (!rec) return std::unexpected(label("call_graph: hub symbols", rec.error()));
    // A name without a symbol record gets no node, but it remains a hub when the edges are read.
    if (!rec->has_value()) continue;
    const Object& o = **rec;
    GraphNode node;
    auto name = required_text(o, "name");
    if (!name) return std::unexpected(name.error());
    auto kind = required_text(o, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto file = required_text(o, "file");
    if (!file) return std::unexpected(file.error());
    auto ls = required_int(o, "line_start");
    if (!ls) return std::unexpected(ls.error());
    auto le = required_int(o, "line_end");
    if (!le) return std::unexpected(le.error());
    node.id = strip_id_brackets(hub);
    // Two hubs whose ids become equal once the brackets are stripped give one node, that of the
    // higher rank.
    if (!node_ids.insert(node.id).second) continue;
    node.name = std::move(*name);
    node.kind = std::move(*kind);
    node.file = std::move(*file);
    node.line_start = *ls;
    node.line_end = *le;
    graph.nodes.push_back(std::move(node));
  }

  // Grouped (in name, out name) pairs among the hubs, ordered by the pair, cut at the limit.
  std::unordered_set<std::string> hubs;
  for (const auto& [hub, deg] : ranked) hubs.insert(hub);
  std::vector<std::string> sorted_hubs(hubs.begin(), hubs.end());
  // Hubs are visited in name order and their callees are sorted too, so the pairs come out in
  // order. That is what allows reading to stop at `edge_limit` without missing an earlier pair.
  std::sort(sorted_hubs.begin(), sorted_hubs.end());
  std::vector<std::pair<std::string, std::string>> pairs;
  // Takes the callee names of hub `in`'s edges (sorted, once each) as pairs until the limit.
  auto take_pairs = [&](const std::string& in, std::vector<std::string>& hub_outs) {
    // Repeated calls between the same two symbols become one pair: callees c, b, c of hub a give
    // (a, b) and (a, c). The names are moved out, so the list is used up afterwards.
    std::sort(hub_outs.begin(), hub_outs.end());
    hub_outs.erase(std::unique(hub_outs.begin(), hub_outs.end()), hub_outs.end());
    for (auto& out : hub_outs) {
      if (pairs.size() == edge_limit) break;
      pairs.emplace_back(in, std::move(out));
    }
  };
  static constexpr std::string_view kEdgeFields[] = {"out_name"};
  auto cursor = db.index_cursor();
  const auto cat = db.catalogue();
  const engine::TableState* calls = cat->table("calls");
  const engine::IndexDef* by_caller = calls ? calls->index_on("in_name") : nullptr;
  if (by_caller != nullptr) {
    // The hubs' edges: their entries through one iterator, then the records of a round of hubs
    // read in pieces side by side, each edge for its callee's name only. A round ends at as many
    // edges as the pairs still wanted took so far (between `kFewestEdges` and `kMostEdges`), so a
    // limit met early leaves the later hubs' edges unread.
    constexpr std::size_t kFewestEdges = 512;
    constexpr std::size_t kMostEdges = 4096;
    std::size_t next = 0;
    std::size_t edges_read = 0;
    while (next < sorted_hubs.size() && pairs.size() < edge_limit) {
      std::size_t round = kMostEdges;
      if (edges_read == 0) {
        round = kFewestEdges;
      } else if (!pairs.empty()) {
        // Example: 600 edges read gave 150 pairs, so 4 edges per pair; with a limit of 1000, 850
        // pairs are still wanted and the round aims at 3400 edges. When edges were read but gave
        // no pair, the largest round is used.
        const double per_pair = static_cast<double>(edges_read) / static_cast<double>(pairs.size());
        const double wanted = per_pair * static_cast<double>(edge_limit - pairs.size());
        // Compared as a double first, so that a very large estimate is not cast to an integer.
        round = wanted >= kMostEdges ? kMostEdges : std::max(kFewestEdges, static_cast<std::size_t>(wanted));
      }
      std::vector<std::string> keys;
      std::vector<std::size_t> first_key;  // per hub of the round, where its keys begin
      const std::size_t from = next;
      // The size is tested between hubs, so a hub's edges are not split over two rounds;
      // `take_pairs` needs them together to sort and remove repeats. A hub with 3000 edges
      // therefore goes whole into a round of 512.
      for (; next < sorted_hubs.size() && (next == from || keys.size() < round); ++next) {
        first_key.push_back(keys.size());
        const Value name(sorted_hubs[next]);
        auto st = db.scan_index(cursor, "calls", by_caller->name, std::span(&name, 1),
                                [&](std::string_view, std::string_view key) {
                                  keys.emplace_back(key);
                                  return true;
                                });
        if (!st) return std::unexpected(label("call_graph: hub edges", st.error()));
      }
      // The closing entry gives the last hub an end. Hubs with 3, 0 and 2 edges give 0, 3, 3, 5,
      // so the middle one spans 3 to 3 and yields nothing.
      first_key.push_back(keys.size());
      edges_read += keys.size();
      auto records = blocking::record_fields(db, "calls", keys, kEdgeFields);
      for (std::size_t h = 0; h + from < next && pairs.size() < edge_limit; ++h) {
        std::vector<std::string> hub_outs;
        for (std::size_t j = first_key[h]; j < first_key[h + 1]; ++j) {
          // A hub's unreadable edge fails the graph when that hub's turn comes.
          if (!records[j]) return std::unexpected(label("call_graph: hub edges", records[j].error()));
          if (!*records[j]) continue;  // deleted since its entry was read
          auto out = opt_text(**records[j], "out_name");
          // Drops callees outside the hubs, and edges whose `out_name` is missing or not a text.
          if (out && hubs.contains(*out)) hub_outs.push_back(std::move(*out));
        }
        take_pairs(sorted_hubs[from + h], hub_outs);
      }
    }
  } else {
    // Without the caller index (while an index run rebuilds it): a few hubs per select, each a
    // scan of the table.
    constexpr std::size_t kHubBatch = 32;
    for (std::size_t from = 0; from < sorted_hubs.size() && pairs.size() < edge_limit; from += kHubBatch) {
      const std::size_t n = std::min(kHubBatch, sorted_hubs.size() - from);
      std::vector<Value> names;
      names.reserve(n);
      for (std::size_t i = 0; i < n; ++i) names.emplace_back(sorted_hubs[from + i]);
      // The callback names the hub by its position in `names`, so edges of different hubs may
      // arrive mixed; they are sorted into one list per hub before pairs are made.
      std::vector<std::vector<std::string>> outs(n);
      std::vector<std::optional<Error>> bad(n);  // a hub's unreadable edge, met when its turn comes
      auto st = db.select_eq_raw_many(cursor, "calls", "in_name", names,
                                      [&](std::size_t i, std::string_view, std::string_view bytes) {
                                        auto fields = engine::decode_record_fields(bytes, kEdgeFields);
                                        if (!fields) {
                                          bad[i] = fields.error();
                                          return false;
                                        }
                                        auto out = opt_text(*fields, "out_name");
                                        if (out && hubs.contains(*out)) outs[i].push_back(std::move(*out));
                                        return true;
                                      });
      if (!st) return std::unexpected(label("call_graph: hub edges", st.error()));
      // Goes by hub order, so an unreadable edge of a hub beyond the edge limit does not fail the
      // graph.
      for (std::size_t i = 0; i < n && pairs.size() < edge_limit; ++i) {
        if (bad[i]) return std::unexpected(label("call_graph: hub edges", *bad[i]));
        take_pairs(sorted_hubs[from + i], outs[i]);
      }
    }
  }
  for (const auto& [in, out] : pairs) {
    // Both ends must have a node. Pairs dropped here have already counted towards `edge_limit`, so
    // a truncated graph can hold fewer edges than the limit.
    if (node_ids.contains(in) && node_ids.contains(out)) graph.edges.push_back(GraphEdge{in, out});
  }
  // Tells that a limit was reached, even if nothing was left out: exactly 50 ranked names with a
  // `node_limit` of 50 also set it.
  graph.truncated = pairs.size() >= edge_limit || hub_count >= node_limit;
  return graph;
}

}  // namespace blocking

Task<Result<std::int64_t>> count_indexed_files(DbHandle db, std::string repo) {
  // The job holds its own copy of the handle and the text, so it does not depend on the
  // coroutine's parameters while it runs. The coroutines below follow the same pattern.
  auto job = platform::spawn_blocking(
      [db, repo = std::move(repo)] { return blocking::count_indexed_files(*db, repo); });
  co_return co_await std::move(job);
}

Task<Result<std::int64_t>> count_symbols(DbHandle db) {
  auto job = platform::spawn_blocking([db] { return blocking::count_symbols(*db); });
  co_return co_await std::move(job);
}

Task<Result<std::int64_t>> sample_embedding_dim(DbHandle db) {
  auto job = platform::spawn_blocking([db] { return blocking::sample_embedding_dim(*db); });
  co_return co_await std::move(job);
}

Task<Result<std::vector<MetaRow>>> files_page(DbHandle db, std::string repo,
                                              std::optional<std::string> filter, std::size_t limit) {
  auto job = platform::spawn_blocking([db, repo = std::move(repo), filter = std::move(filter), limit] {
    return blocking::files_page(*db, repo, filter, limit);
  });
  co_return co_await std::move(job);
}

Task<Result<std::vector<ChunkDetailRow>>> chunks_for_file(DbHandle db, std::string file) {
  auto job =
      platform::spawn_blocking([db, file = std::move(file)] { return blocking::chunks_for_file(*db, file); });
  co_return co_await std::move(job);
}

Task<Result<CallGraph>> call_graph(DbHandle db, std::size_t edge_limit, std::size_t node_limit) {
  auto job = platform::spawn_blocking(
      [db, edge_limit, node_limit] { return blocking::call_graph(*db, edge_limit, node_limit); });
  co_return co_await std::move(job);
}

}  // namespace orvane::store

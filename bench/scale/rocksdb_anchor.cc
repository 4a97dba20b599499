// The anchors of bench/scale, each printed as one JSON object on standard output.
//
//   scale_anchor rocks SRC_DB_DIR WORK_DIR
//     Opens a repository's database (the service stopped) read-only with the engine's own RocksDB
//     options, scans every key once (the full scan rate), then for each table (symbol, raw_edge,
//     file_meta, chunk, calls) writes the same keys and bytes, its records ("R" table \0 key) and
//     its index entries ("X" table \0 ...), into a fresh RocksDB under WORK_DIR with the same
//     options, in WriteBatches of 1,000 keys, WAL on, and a final flush. Only the writes and the
//     flush are timed. rows/s counts the table's records; the index entries ride along.
//
//   scale_anchor store SRC_DB_DIR WORK_DIR [TABLE,...]
//     The store's own batch writes (of the listed tables only, when given) of the same rows: reads the records of those tables from the
//     same database (read-only, as above), one table at a time, into the store's row types, cuts
//     them into the batches a full rebuild writes (stage 3's cadence over the files in path order,
//     worked out from each file's row counts; Phase 2's `calls` batches), and writes each table
//     into a fresh repository database under WORK_DIR, opened as
//     the service opens one (schema applied), through the writers an index run calls: the row
//     sink's symbol writes in the writer's pieces, flush_raw_edge_batch_native, the row sink's
//     file_meta write, flush_chunk_batch, and for `calls` insert_call_rows between the drop of its
//     indexes and their definition, as Phase 2 does. Only the writer calls are timed (the index
//     rebuild of `calls` apart, with the count of its degree summary, `call_degree`, in a database
//     stamped with the current schema as the service's are). Each written table is then read back and compared with the
//     source: records, index entries per index and an order-free digest of the record values (and,
//     for symbols, of the keys); a difference is reported as a MISMATCH on standard error and in
//     the table's "check". Right after each table, two plain writes of its keys and bytes are timed
//     beside it, so that the figures of a ratio see the same load: "plain" as in `rocks` (key order,
//     batches of 1,000 keys, no final flush), and "plain_store_order", the keys in the order and
//     the WriteBatches the store wrote them (each row's index entries, then its record, one batch
//     per write of the writer), which costs the memtable what the store's writes cost it. Both
//     plain writes of `calls` write the keys of `call_degree` after its own.
//
//   scale_anchor scan ROWS DIM THREADS
//     The plain pass of an exact vector search: dot products of one random query against ROWS
//     random DIM-float vectors, split over THREADS threads (0: the hardware's), best of 5 passes.
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "indexing/pipeline/resolve.h"
#include "indexing/pipeline/rows.h"
#include "indexing/pipeline/streaming.h"
#include "platform/platform.h"
#include "store/store.h"
#include "store/engine/keys.h"
#include "store/testing/engine.h"

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int fail(const std::string& what, const rocksdb::Status& s) {
  std::fprintf(stderr, "scale_anchor: %s: %s\n", what.c_str(), s.ToString().c_str());
  return 1;
}

struct WriteFigures {
  std::uint64_t rows = 0;      // "R" records
  std::uint64_t keys = 0;      // records and index entries
  std::uint64_t bytes = 0;     // keys and values
  double write_s = 0;
};

// Copies every key under `prefix` of `src` into `dst` in batches of 1,000 keys; adds to `f`.
int copy_prefix(rocksdb::DB* src, rocksdb::DB* dst, const std::string& prefix, bool records, WriteFigures& f) {
  std::unique_ptr<rocksdb::Iterator> it(src->NewIterator(rocksdb::ReadOptions()));
  rocksdb::WriteBatch batch;
  rocksdb::WriteOptions wo;
  std::size_t in_batch = 0;
  auto flush_batch = [&]() -> rocksdb::Status {
    const auto t0 = Clock::now();
    auto s = dst->Write(wo, &batch);
    f.write_s += secs_since(t0);
    batch.Clear();
    in_batch = 0;
    return s;
  };
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const auto t0 = Clock::now();
    batch.Put(it->key(), it->value()).PermitUncheckedError();
    f.write_s += secs_since(t0);
    f.keys += 1;
    f.rows += records ? 1 : 0;
    f.bytes += it->key().size() + it->value().size();
    if (++in_batch == 1000) {
      if (auto s = flush_batch(); !s.ok()) return fail("write", s);
    }
  }
  if (!it->status().ok()) return fail("scan " + prefix, it->status());
  if (in_batch > 0) {
    if (auto s = flush_batch(); !s.ok()) return fail("write", s);
  }
  return 0;
}

int rocks(const std::string& src_dir, const std::string& work_dir) {
  rocksdb::Options opts = orvane::store::engine::engine_rocksdb_options();
  opts.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  auto s = rocksdb::DB::OpenForReadOnly(opts, src_dir, &raw);
  if (!s.ok()) return fail("open " + src_dir, s);
  std::unique_ptr<rocksdb::DB> src(raw);

  // The full scan: every key and value of the database, once.
  std::uint64_t scan_keys = 0, scan_bytes = 0;
  {
    const auto t0 = Clock::now();
    std::unique_ptr<rocksdb::Iterator> it(src->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ++scan_keys;
      scan_bytes += it->key().size() + it->value().size();
    }
    if (!it->status().ok()) return fail("scan", it->status());
    const double t = secs_since(t0);
    std::printf("{\"scan\":{\"keys\":%llu,\"bytes\":%llu,\"s\":%.4f,\"keys_per_s\":%.0f,\"mb_per_s\":%.1f},\"tables\":{",
                static_cast<unsigned long long>(scan_keys), static_cast<unsigned long long>(scan_bytes), t,
                t > 0 ? scan_keys / t : 0.0, t > 0 ? scan_bytes / 1e6 / t : 0.0);
  }

  const std::vector<std::string> tables = {"symbol", "raw_edge", "file_meta", "chunk", "calls"};
  bool first = true;
  for (const auto& table : tables) {
    const std::filesystem::path dir = std::filesystem::path(work_dir) / table;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    rocksdb::Options wopts = orvane::store::engine::engine_rocksdb_options();
    wopts.create_if_missing = true;
    rocksdb::DB* rd = nullptr;
    if (auto st = rocksdb::DB::Open(wopts, dir.string(), &rd); !st.ok()) return fail("open " + dir.string(), st);
    std::unique_ptr<rocksdb::DB> dst(rd);
    WriteFigures f;
    const std::string r_prefix = std::string("R") + table + std::string(1, '\0');
    const std::string x_prefix = std::string("X") + table + std::string(1, '\0');
    if (int rc = copy_prefix(src.get(), dst.get(), r_prefix, true, f); rc != 0) return rc;
    std::uint64_t record_keys = f.keys;
    if (int rc = copy_prefix(src.get(), dst.get(), x_prefix, false, f); rc != 0) return rc;
    {
      const auto t0 = Clock::now();
      if (auto st = dst->Flush(rocksdb::FlushOptions()); !st.ok()) return fail("flush", st);
      f.write_s += secs_since(t0);
    }
    std::printf("%s\"%s\":{\"rows\":%llu,\"index_keys\":%llu,\"bytes\":%llu,\"s\":%.4f,\"rows_per_s\":%.0f,"
                "\"keys_per_s\":%.0f}",
                first ? "" : ",", table.c_str(), static_cast<unsigned long long>(f.rows),
                static_cast<unsigned long long>(f.keys - record_keys), static_cast<unsigned long long>(f.bytes),
                f.write_s, f.write_s > 0 ? f.rows / f.write_s : 0.0, f.write_s > 0 ? f.keys / f.write_s : 0.0);
    first = false;
    dst.reset();
    std::filesystem::remove_all(dir);
  }
  std::printf("}}\n");
  return 0;
}

// ---- the store's own batch paths on the same rows

namespace eng = orvane::store::engine;
namespace st = orvane::store;
namespace ix = orvane::indexing;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scale_anchor: %s\n", what.c_str());
  std::exit(1);
}

template <class R>
void must(const R& r, const std::string& what) {
  if (!r) die(what + ": " + r.error().full());
}

// A field of a decoded record, by kind; a missing or mistyped required field stops the run.
struct Fields {
  const eng::Object& o;
  const std::string& where;
  std::string text(std::string_view name) const {
    if (auto v = opt_text(name)) return std::move(*v);
    die(where + ": no text field `" + std::string(name) + "`");
  }
  std::optional<std::string> opt_text(std::string_view name) const {
    const eng::Value* v = eng::find_field(o, name);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = v->get_if<std::string>()) return *s;
    if (v->is_none() || v->is_null()) return std::nullopt;
    die(where + ": field `" + std::string(name) + "` is " + v->describe());
  }
  std::int64_t integer(std::string_view name) const {
    const eng::Value* v = eng::find_field(o, name);
    const auto* i = v ? v->get_if<std::int64_t>() : nullptr;
    return i ? *i : 0;
  }
  std::string link_key(std::string_view name) const {
    const eng::Value* v = eng::find_field(o, name);
    const auto* id = v ? v->get_if<eng::RecordId>() : nullptr;
    if (id == nullptr) die(where + ": field `" + std::string(name) + "` is not a record link");
    return id->key;
  }
  std::string bytes(std::string_view name) const {
    const eng::Value* v = eng::find_field(o, name);
    const auto* b = v ? v->get_if<eng::Bytes>() : nullptr;
    if (b == nullptr) die(where + ": field `" + std::string(name) + "` is not bytes");
    return b->data;
  }
};

// What a table holds, counted the same way in the service's database and in the one written here:
// its records, its index entries by index, and an order-free digest of the record values (and of
// the record keys for a table whose keys are not generated).
struct TableContent {
  std::uint64_t records = 0;
  std::map<std::string, std::uint64_t> index_entries;
  std::uint64_t value_digest = 0;
  std::uint64_t key_digest = 0;
  std::uint64_t index_total() const {
    std::uint64_t n = 0;
    for (const auto& [name, c] : index_entries) n += c;
    return n;
  }
};

std::uint64_t mix(std::string_view bytes) {
  // FNV-1a, then a final avalanche, so that a sum of many stays order-free and sensitive.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Visits each record of `table` in `db` (its key after the table prefix, its stored bytes) and
// counts what the table holds.
TableContent read_table(rocksdb::DB& db, const std::string& table,
                        const std::function<void(std::string_view key, std::string_view bytes)>& visit) {
  TableContent c;
  const std::string rp = std::string("R") + table + std::string(1, '\0');
  const std::string xp = std::string("X") + table + std::string(1, '\0');
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(rp); it->Valid() && it->key().starts_with(rp); it->Next()) {
    const std::string_view key(it->key().data() + rp.size(), it->key().size() - rp.size());
    const std::string_view bytes(it->value().data(), it->value().size());
    ++c.records;
    c.value_digest += mix(bytes);
    c.key_digest += mix(key);
    if (visit) visit(key, bytes);
  }
  if (!it->status().ok()) die("scan " + table + ": " + it->status().ToString());
  for (it->Seek(xp); it->Valid() && it->key().starts_with(xp); it->Next()) {
    const std::string_view rest(it->key().data() + xp.size(), it->key().size() - xp.size());
    c.index_entries[std::string(rest.substr(0, rest.find('\0')))] += 1;
  }
  if (!it->status().ok()) die("scan " + table + " indexes: " + it->status().ToString());
  return c;
}

std::unique_ptr<rocksdb::DB> open_read_only(const std::string& dir) {
  rocksdb::Options opts = eng::engine_rocksdb_options();
  opts.create_if_missing = false;
  rocksdb::DB* raw = nullptr;
  if (auto s = rocksdb::DB::OpenForReadOnly(opts, dir, &raw); !s.ok()) die("open " + dir + ": " + s.ToString());
  return std::unique_ptr<rocksdb::DB>(raw);
}

// A row of the service's database in the store's row type, with the key it is stored under.
template <class Row>
struct Keyed {
  std::string key;
  Row row;
};

eng::Object decode_object(std::string_view bytes, const std::string& where) {
  auto v = eng::decode_value(bytes);
  must(v, where);
  auto* o = v->get_if<eng::Object>();
  if (o == nullptr) die(where + ": not an object");
  return std::move(*o);
}

st::SymbolRow symbol_row(std::string_view key, std::string_view bytes) {
  const std::string where = "symbol " + std::string(key);
  const eng::Object o = decode_object(bytes, where);
  const Fields f{o, where};
  st::SymbolRow r;
  r.fqn = std::string(key);  // written back under the same record key
  r.name = f.text("name");
  r.kind = f.text("kind");
  r.file = f.text("file");
  r.line_start = f.integer("line_start");
  r.line_end = f.integer("line_end");
  r.signature = f.opt_text("signature");
  r.parent = f.opt_text("parent");
  return r;
}

st::RawEdgeRecord raw_edge_row(std::string_view key, std::string_view bytes) {
  auto e = st::blocking::decode_raw_edge_bytes(bytes);
  must(e, "raw_edge " + std::string(key));
  return std::move(*e);
}

st::FileMeta file_meta_row(std::string_view key, std::string_view bytes) {
  const std::string where = "file_meta " + std::string(key);
  auto m = st::FileMeta::decode(decode_object(bytes, where));
  must(m, where);
  return std::move(*m);
}

st::ChunkRecord chunk_row(std::string_view key, std::string_view bytes) {
  const std::string where = "chunk " + std::string(key);
  const eng::Object o = decode_object(bytes, where);
  const Fields f{o, where};
  st::ChunkRecord c;
  c.file = f.text("file");
  c.line_start = static_cast<std::uint64_t>(f.integer("line_start"));
  c.line_end = static_cast<std::uint64_t>(f.integer("line_end"));
  c.content = f.text("content");
  c.embedding = f.bytes("embedding");
  c.symbol_ref = f.opt_text("symbol_ref");
  return c;
}

st::CallRow call_row(std::string_view key, std::string_view bytes) {
  const std::string where = "calls " + std::string(key);
  const eng::Object o = decode_object(bytes, where);
  const Fields f{o, where};
  return st::CallRow{f.link_key("in"), f.link_key("out"), f.integer("line"), f.text("in_file"),
                     f.text("out_file"),   f.opt_text("in_name"), f.opt_text("out_name")};
}

// Every row of one table, decoded, with what the table holds.
template <class Row, class Decode>
std::vector<Keyed<Row>> read_rows(rocksdb::DB& db, const std::string& table, const Decode& decode,
                                  TableContent& content) {
  std::vector<Keyed<Row>> out;
  content = read_table(db, table, [&](std::string_view key, std::string_view bytes) {
    out.push_back(Keyed<Row>{std::string(key), decode(key, bytes)});
  });
  return out;
}

// The batches a full rebuild's stage 3 cuts: files in path order, each file's symbols, raw edges
// and chunks in line order, then the cadence of the store stage (a symbol flush once
// SYMBOL_BATCH_FLUSH are pending; a chunk flush at CHUNK_BATCH_ROWS, followed by the pending
// symbols and the `file_meta` rows of the files before it; raw edges held in memory up to the cap
// and written in one call after the stage, else, once the cap is passed, file by file; the tail).
// The cadence depends only on how many rows of each table every file has, so it is worked out
// from those counts, and each table's rows are then read, cut and written on their own: one
// table's rows in memory at a time.
struct FileCounts {
  std::size_t symbols = 0, edges = 0, chunks = 0;
  bool meta = false;
};

struct Cadence {
  // The sizes of consecutive runs of each table's rows in file order: one writer call each.
  std::vector<std::size_t> symbols, raw_edges, chunks, file_metas;
  bool raw_edges_overflowed = false;
};

Cadence plan_batches(const std::map<std::string, FileCounts>& files) {
  Cadence c;
  std::size_t sym = 0, chunks = 0, metas = 0, ram = 0;
  auto flush_symbols = [&] {
    if (sym > 0) c.symbols.push_back(sym);
    sym = 0;
  };
  auto flush_metas = [&] {
    if (metas == 0) return;
    flush_symbols();
    c.file_metas.push_back(metas);
    metas = 0;
  };
  for (const auto& [path, f] : files) {
    sym += f.symbols;
    if (sym >= ix::SYMBOL_BATCH_FLUSH) flush_symbols();
    if (!c.raw_edges_overflowed) {
      if (ram + f.edges <= ix::RAM_RAW_EDGE_CAP) {
        ram += f.edges;
      } else {
        if (ram > 0) c.raw_edges.push_back(ram);
        ram = 0;
        c.raw_edges.push_back(f.edges);
        c.raw_edges_overflowed = true;
      }
    } else if (f.edges > 0) {
      c.raw_edges.push_back(f.edges);
    }
    for (std::size_t i = 0; i < f.chunks; ++i) {
      if (++chunks >= ix::CHUNK_BATCH_ROWS) {
        c.chunks.push_back(chunks);
        chunks = 0;
        flush_metas();
      }
    }
    if (f.meta) ++metas;
  }
  flush_symbols();
  if (chunks > 0) c.chunks.push_back(chunks);
  flush_metas();
  if (ram > 0) c.raw_edges.push_back(ram);  // after stage 3, before Phase 2
  return c;
}

// The file of every row of the four stage 3 tables, counted per file: the one field decoded.
std::map<std::string, FileCounts> count_rows_per_file(rocksdb::DB& db) {
  std::map<std::string, FileCounts> files;
  auto count = [&](const std::string& table, std::string_view field, auto add) {
    const std::string_view names[] = {field};
    read_table(db, table, [&](std::string_view key, std::string_view bytes) {
      auto fields = eng::decode_record_fields(bytes, names);
      must(fields, table + " " + std::string(key));
      const eng::Value* v = eng::find_field(*fields, field);
      const auto* text = v ? v->get_if<std::string>() : nullptr;
      if (text == nullptr) die(table + " " + std::string(key) + ": no text field `" + std::string(field) + "`");
      add(files[*text]);
    });
  };
  count("symbol", "file", [](FileCounts& f) { ++f.symbols; });
  count("raw_edge", "from_file", [](FileCounts& f) { ++f.edges; });
  count("chunk", "file", [](FileCounts& f) { ++f.chunks; });
  count("file_meta", "path", [](FileCounts& f) { f.meta = true; });
  return files;
}

// `rows` grouped by file in path order, each file's rows in `before` order, cut into runs of the
// given sizes.
template <class Row, class FileOf, class Before>
std::vector<std::vector<Keyed<Row>>> cut_rows(std::vector<Keyed<Row>> rows, const std::vector<std::size_t>& sizes,
                                              const FileOf& file_of, const Before& before) {
  std::map<std::string, std::vector<Keyed<Row>>> by_file;
  for (auto& r : rows) {
    std::string file = file_of(r.row);
    by_file[std::move(file)].push_back(std::move(r));
  }
  rows.clear();
  rows.shrink_to_fit();
  std::vector<std::vector<Keyed<Row>>> out;
  out.reserve(sizes.size());
  auto size = sizes.begin();
  for (auto& [path, list] : by_file) {
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) { return before(a.row, b.row); });
    for (auto& r : list) {
      if (out.empty() || out.back().size() == *std::prev(size)) {
        if (size == sizes.end()) die("more rows than the cadence counted");
        out.emplace_back();
        out.back().reserve(*size);
        ++size;
      }
      out.back().push_back(std::move(r));
    }
    std::vector<Keyed<Row>>().swap(list);
  }
  if (size != sizes.end()) die("fewer rows than the cadence counted");
  return out;
}

// A fresh repository database in `dir`, opened as the service opens one: the engine's open, the
// namespace and database selected, the schema applied.
st::DbHandle open_fresh_store(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = eng::Database::open(dir);
  must(db, "open " + dir.string());
  must((*db)->use(st::DB_NAMESPACE, "scale_anchor"), "select ns/db");
  must(st::apply_schema(**db), "apply schema");
  // Of the current schema, as a database the service creates: the writers of `calls` keep its degree
  // summary, which a database whose migration has not named every row leaves uncounted.
  must(st::blocking::set_index_meta(**db, st::META_DB_SCHEMA_VERSION, std::to_string(st::DB_SCHEMA_VERSION)),
       "schema version");
  return st::DbHandle(std::move(*db));
}

struct StoreFigures {
  std::uint64_t rows = 0;
  std::size_t calls = 0;  // writer calls
  double write_s = 0;
  double index_drop_s = 0, index_rebuild_s = 0;  // calls only
};

// Times each writer call alone; `write` takes the batch's rows (without their keys).
template <class Row, class Write>
StoreFigures time_batches(std::vector<std::vector<Keyed<Row>>>& batches, const Write& write) {
  StoreFigures f;
  for (auto& batch : batches) {
    std::vector<Row> rows;
    rows.reserve(batch.size());
    for (auto& r : batch) rows.push_back(std::move(r.row));
    f.rows += rows.size();
    ++f.calls;
    const auto t0 = Clock::now();
    write(rows);
    f.write_s += secs_since(t0);
  }
  return f;
}

void print_content(const char* name, const TableContent& c) {
  std::printf("\"%s\":{\"records\":%llu,\"index_entries\":{", name, static_cast<unsigned long long>(c.records));
  bool first = true;
  for (const auto& [index, n] : c.index_entries) {
    std::printf("%s\"%s\":%llu", first ? "" : ",", index.c_str(), static_cast<unsigned long long>(n));
    first = false;
  }
  std::printf("}}");
}

std::unique_ptr<rocksdb::DB> open_fresh_plain(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  rocksdb::Options opts = eng::engine_rocksdb_options();
  opts.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (auto s = rocksdb::DB::Open(opts, dir.string(), &raw); !s.ok()) die("open " + dir.string() + ": " + s.ToString());
  return std::unique_ptr<rocksdb::DB>(raw);
}

// The degree summary of `calls` (records and index entries of `call_degree`), which the store's
// writers of `calls` keep: written after the table's own keys, as the store counts it after the rows.
int copy_degree_summary(rocksdb::DB* src, rocksdb::DB* dst, WriteFigures& f) {
  const std::string table = "call_degree";
  const std::uint64_t rows = f.rows;
  if (copy_prefix(src, dst, std::string("R") + table + std::string(1, '\0'), true, f) != 0 ||
      copy_prefix(src, dst, std::string("X") + table + std::string(1, '\0'), false, f) != 0) {
    return 1;
  }
  f.rows = rows;  // rows/s counts the rows of `calls`
  return 0;
}

// The table's records and index entries copied as they are stored into a fresh RocksDB under
// `dir`, in key order, in WriteBatches of 1,000 keys, the batches alone timed (no final flush).
WriteFigures plain_batches(rocksdb::DB& src, const std::string& table, const std::filesystem::path& dir) {
  WriteFigures f;
  {
    auto dst = open_fresh_plain(dir);
    if (copy_prefix(&src, dst.get(), std::string("R") + table + std::string(1, '\0'), true, f) != 0 ||
        copy_prefix(&src, dst.get(), std::string("X") + table + std::string(1, '\0'), false, f) != 0) {
      die("plain write of " + table);
    }
    if (table == "calls" && copy_degree_summary(&src, dst.get(), f) != 0) die("plain write of call_degree");
  }
  std::filesystem::remove_all(dir);
  return f;
}

// The same keys and bytes in the order and the writes the store made of them: one WriteBatch per
// write of the writer (a piece of `piece_rows` rows of a writer call), each row's index entries,
// then its record, as the store puts them. With `indexed_after` (the `calls` of Phase 2) the
// batches hold the records alone, and the index entries are written afterwards in key order, as an
// index built over the stored records writes them. Reading the source rows and working out their
// index entries is not timed; building and writing the batches is.
WriteFigures plain_in_store_order(rocksdb::DB& src, const eng::TableState& t,
                                  const std::vector<std::vector<std::string>>& batch_keys, std::size_t piece_rows,
                                  bool indexed_after, const std::filesystem::path& dir) {
  WriteFigures f;
  {
    auto dst = open_fresh_plain(dir);
    const rocksdb::WriteOptions wo;
    std::vector<std::pair<std::string, std::string>> kvs;  // one write, in order
    for (const auto& keys : batch_keys) {
      for (std::size_t at = 0; at < keys.size(); at += piece_rows) {
        kvs.clear();
        for (std::size_t i = at; i < std::min(keys.size(), at + piece_rows); ++i) {
          const std::string rkey = eng::record_key(t.spec.name, keys[i]);
          std::string bytes;
          if (auto s = src.Get(rocksdb::ReadOptions(), rkey, &bytes); !s.ok()) die("read " + rkey + ": " + s.ToString());
          if (!indexed_after) {
            const eng::Object o = decode_object(bytes, t.spec.name + " " + keys[i]);
            for (const auto& idx : t.indexes) {
              if (auto ev = eng::index_entry_value(idx, o))
                kvs.emplace_back(eng::index_prefix(t.spec.name, idx.name) + *ev + keys[i], keys[i]);
            }
          }
          kvs.emplace_back(rkey, std::move(bytes));
        }
        const auto t0 = Clock::now();
        rocksdb::WriteBatch batch;
        for (const auto& [k, v] : kvs) {
          batch.Put(k, v).PermitUncheckedError();
          f.bytes += k.size() + v.size();
        }
        f.keys += kvs.size();
        if (auto s = dst->Write(wo, &batch); !s.ok()) die("plain write of " + t.spec.name + ": " + s.ToString());
        f.write_s += secs_since(t0);
      }
      f.rows += keys.size();
    }
    if (indexed_after &&
        copy_prefix(&src, dst.get(), std::string("X") + t.spec.name + std::string(1, '\0'), false, f) != 0) {
      die("plain index write of " + t.spec.name);
    }
    if (t.spec.name == "calls" && copy_degree_summary(&src, dst.get(), f) != 0) die("plain write of call_degree");
  }
  std::filesystem::remove_all(dir);
  return f;
}

template <class Row>
std::vector<std::vector<std::string>> keys_of(const std::vector<std::vector<Keyed<Row>>>& batches) {
  std::vector<std::vector<std::string>> out;
  out.reserve(batches.size());
  for (const auto& b : batches) {
    auto& keys = out.emplace_back();
    keys.reserve(b.size());
    for (const auto& r : b) keys.push_back(r.key);
  }
  return out;
}

int store(const std::string& src_dir, const std::string& work_dir, const std::vector<std::string>& tables) {
  auto source = open_read_only(src_dir);
  // Stage 3's cadence, needed by every table but `calls`.
  const bool stage3 = std::any_of(tables.begin(), tables.end(), [](const std::string& t) { return t != "calls"; });
  const Cadence cadence = stage3 ? plan_batches(count_rows_per_file(*source)) : Cadence{};

  // Naming the allocator also links in its settings (the service's `malloc_conf`).
  std::printf("{\"allocator\":\"%s\",\"raw_edges_held_in_ram\":%s,\"tables\":{",
              std::string(orvane::platform::allocator_name(orvane::platform::active_allocator())).c_str(),
              cadence.raw_edges_overflowed ? "false" : "true");
  bool first = true;
  int mismatches = 0;
  for (const auto& table : tables) {
    const std::filesystem::path dir = std::filesystem::path(work_dir) / ("store-" + table);
    StoreFigures f;
    TableContent want;
    std::vector<std::vector<std::string>> batch_keys;
    std::size_t piece_rows = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<const eng::Catalogue> catalogue;
    {
      st::DbHandle db = open_fresh_store(dir);
      catalogue = (*db).catalogue();
      if (table == "symbol") {
        auto batches = cut_rows(read_rows<st::SymbolRow>(*source, table, symbol_row, want), cadence.symbols,
                                [](const st::SymbolRow& r) { return r.file; },
                                [](const st::SymbolRow& a, const st::SymbolRow& c) {
                                  return std::tie(a.line_start, a.line_end, a.fqn) <
                                         std::tie(c.line_start, c.line_end, c.fqn);
                                });
        batch_keys = keys_of(batches);
        piece_rows = ix::WRITER_PIECE_ROWS;
        // flush_symbol_batch_native's pieces, each through the row sink's symbol write.
        f = time_batches(batches, [&](const std::vector<st::SymbolRow>& rows) {
          for (std::size_t at = 0; at < rows.size(); at += ix::WRITER_PIECE_ROWS) {
            const std::size_t end = std::min(rows.size(), at + ix::WRITER_PIECE_ROWS);
            must(ix::default_row_sink().symbols(db, {rows.begin() + at, rows.begin() + end}), "symbols");
          }
        });
      } else if (table == "raw_edge") {
        auto batches = cut_rows(read_rows<st::RawEdgeRecord>(*source, table, raw_edge_row, want), cadence.raw_edges,
                                [](const st::RawEdgeRecord& r) { return r.from_file; },
                                [](const st::RawEdgeRecord& a, const st::RawEdgeRecord& c) { return a.line < c.line; });
        batch_keys = keys_of(batches);
        piece_rows = ix::WRITER_PIECE_ROWS;
        f = time_batches(batches, [&](const std::vector<st::RawEdgeRecord>& rows) {
          must(ix::sync::flush_raw_edge_batch_native(db, rows), "raw edges");
        });
      } else if (table == "file_meta") {
        auto batches = cut_rows(read_rows<st::FileMeta>(*source, table, file_meta_row, want), cadence.file_metas,
                                [](const st::FileMeta& r) { return r.path; },
                                [](const st::FileMeta&, const st::FileMeta&) { return false; });
        batch_keys = keys_of(batches);
        f = time_batches(batches, [&](std::vector<st::FileMeta>& rows) {
          must(ix::default_row_sink().file_metas(db, std::move(rows)), "file_meta");
        });
      } else if (table == "chunk") {
        auto batches = cut_rows(read_rows<st::ChunkRecord>(*source, table, chunk_row, want), cadence.chunks,
                                [](const st::ChunkRecord& r) { return r.file; },
                                [](const st::ChunkRecord& a, const st::ChunkRecord& c) {
                                  return std::tie(a.line_start, a.line_end) < std::tie(c.line_start, c.line_end);
                                });
        batch_keys = keys_of(batches);
        f = time_batches(batches, [&](std::vector<st::ChunkRecord>& rows) {
          must(ix::sync::flush_chunk_batch(db, std::move(rows)), "chunks");
        });
      } else {
        // Phase 2 of a full rebuild: the indexes dropped, batches of PHASE2_FLUSH_EDGES rows in the
        // table's order, the indexes defined again.
        auto rows = read_rows<st::CallRow>(*source, table, call_row, want);
        std::vector<std::vector<Keyed<st::CallRow>>> batches;
        for (std::size_t at = 0; at < rows.size(); at += ix::PHASE2_FLUSH_EDGES) {
          const std::size_t end = std::min(rows.size(), at + ix::PHASE2_FLUSH_EDGES);
          batches.emplace_back(std::make_move_iterator(rows.begin() + at), std::make_move_iterator(rows.begin() + end));
        }
        std::vector<Keyed<st::CallRow>>().swap(rows);
        batch_keys = keys_of(batches);
        auto t0 = Clock::now();
        must(st::blocking::drop_calls_indexes(*db), "drop calls indexes");
        const double drop_s = secs_since(t0);
        f = time_batches(batches, [&](const std::vector<st::CallRow>& rows) {
          must(st::blocking::insert_call_rows(*db, rows), "calls");
        });
        f.index_drop_s = drop_s;
        t0 = Clock::now();
        must(st::blocking::define_calls_indexes(*db), "rebuild calls indexes");
        f.index_rebuild_s = secs_since(t0);
      }
    }
    TableContent got;
    bool degrees_equal = true;  // the summary the writers of `calls` kept, against the service's
    {
      auto db = open_read_only(dir.string());
      got = read_table(*db, table, nullptr);
      if (table == "calls") {
        const TableContent kept = read_table(*db, "call_degree", nullptr);
        const TableContent theirs = read_table(*source, "call_degree", nullptr);
        degrees_equal = kept.records == theirs.records && kept.index_entries == theirs.index_entries &&
                        kept.value_digest == theirs.value_digest;
        if (!degrees_equal) {
          ++mismatches;
          std::fprintf(stderr, "scale_anchor: MISMATCH in call_degree: %llu records written, %llu in the source\n",
                       static_cast<unsigned long long>(kept.records), static_cast<unsigned long long>(theirs.records));
        }
      }
    }
    std::filesystem::remove_all(dir);
    // The plain writes of the same keys and bytes right after, so that both see the same load.
    const WriteFigures plain = plain_batches(*source, table, std::filesystem::path(work_dir) / ("plain-" + table));
    const eng::TableState* t = catalogue->table(table);
    if (t == nullptr) die("no table " + table + " in the schema");
    eng::TableState indexed = *t;
    if (table == "calls") {
      // The indexes Phase 2 builds over the stored records, as the source database holds them.
      indexed.indexes.clear();
    }
    const WriteFigures same_order =
        plain_in_store_order(*source, indexed, batch_keys, piece_rows, table == "calls",
                             std::filesystem::path(work_dir) / ("plain-order-" + table));
    const bool counts_equal = got.records == want.records && got.index_entries == want.index_entries;
    const bool values_equal = got.value_digest == want.value_digest &&
                              (table != "symbol" || got.key_digest == want.key_digest);
    if (!counts_equal || !values_equal) {
      ++mismatches;
      std::fprintf(stderr,
                   "scale_anchor: MISMATCH in %s: the store wrote %llu records and %llu index entries, the "
                   "service's database holds %llu and %llu%s\n",
                   table.c_str(), static_cast<unsigned long long>(got.records),
                   static_cast<unsigned long long>(got.index_total()), static_cast<unsigned long long>(want.records),
                   static_cast<unsigned long long>(want.index_total()),
                   values_equal ? "" : "; the record contents differ");
    }
    std::printf("%s\"%s\":{\"rows\":%llu,\"writer_calls\":%zu,\"s\":%.4f,\"rows_per_s\":%.0f", first ? "" : ",",
                table.c_str(), static_cast<unsigned long long>(f.rows), f.calls, f.write_s,
                f.write_s > 0 ? f.rows / f.write_s : 0.0);
    if (table == "calls") {
      const double whole = f.write_s + f.index_rebuild_s;
      std::printf(",\"index_drop_s\":%.4f,\"index_rebuild_s\":%.4f,\"rows_per_s_with_rebuild\":%.0f", f.index_drop_s,
                  f.index_rebuild_s, whole > 0 ? f.rows / whole : 0.0);
    }
    for (const auto& [name, w] : {std::pair{"plain", &plain}, std::pair{"plain_store_order", &same_order}}) {
      std::printf(",\"%s\":{\"rows\":%llu,\"keys\":%llu,\"s\":%.4f,\"rows_per_s\":%.0f}", name,
                  static_cast<unsigned long long>(w->rows), static_cast<unsigned long long>(w->keys), w->write_s,
                  w->write_s > 0 ? w->rows / w->write_s : 0.0);
    }
    std::printf(",\"check\":{\"ok\":%s,\"counts_equal\":%s,\"contents_equal\":%s,",
                counts_equal && values_equal && degrees_equal ? "true" : "false", counts_equal ? "true" : "false",
                values_equal ? "true" : "false");
    if (table == "calls") std::printf("\"degree_summary_equal\":%s,", degrees_equal ? "true" : "false");
    print_content("source", want);
    std::printf(",");
    print_content("written", got);
    std::printf("}}");
    std::fflush(stdout);
    first = false;
  }
  std::printf("},\"mismatches\":%d}\n", mismatches);
  return 0;
}

// A plain dot product, vectorised by the compiler at -O3 (AVX2 where the CPU has it).
__attribute__((target_clones("avx2,fma", "default"))) float dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    for (int k = 0; k < 8; ++k) acc[k] += a[j + k] * b[j + k];
  }
  float s = 0;
  for (; j < n; ++j) s += a[j] * b[j];
  for (float v : acc) s += v;
  return s;
}

int scan(std::size_t rows, std::size_t dim, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<float> data(rows * dim);
  std::vector<float> query(dim);
  {
    // Filled in parallel: a few hundred million floats take a while from one thread.
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::mt19937 rng(1234 + t);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        const std::size_t lo = rows * t / threads, hi = rows * (t + 1) / threads;
        for (std::size_t i = lo * dim; i < hi * dim; ++i) data[i] = u(rng);
      });
    }
    for (auto& th : pool) th.join();
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& q : query) q = u(rng);
  }
  std::vector<float> out(rows);
  double best = 1e9;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::size_t lo = rows * t / threads, hi = rows * (t + 1) / threads;
        for (std::size_t r = lo; r < hi; ++r) out[r] = dot(&data[r * dim], query.data(), dim);
      });
    }
    for (auto& th : pool) th.join();
    best = std::min(best, secs_since(t0));
  }
  float check = 0;
  for (float v : out) check += v;
  const double bytes = static_cast<double>(rows) * dim * sizeof(float);
  std::printf("{\"rows\":%zu,\"dim\":%zu,\"threads\":%u,\"ms\":%.2f,\"gb_per_s\":%.2f,\"check\":%.3f}\n", rows, dim,
              threads, best * 1e3, bytes / 1e9 / best, check);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rocks" && argc == 4) return rocks(argv[2], argv[3]);
  if (mode == "store" && (argc == 4 || argc == 5)) {
    std::vector<std::string> tables = {"symbol", "raw_edge", "file_meta", "chunk", "calls"};
    if (argc == 5) {
      std::vector<std::string> only;
      for (std::string_view rest = argv[4]; !rest.empty();) {
        const auto comma = rest.find(',');
        const std::string name(rest.substr(0, comma));
        if (std::find(tables.begin(), tables.end(), name) == tables.end()) die("no table " + name);
        only.push_back(name);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
      tables = std::move(only);
    }
    return store(argv[2], argv[3], tables);
  }
  if (mode == "scan" && argc == 5) {
    return scan(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  }
  std::fprintf(stderr, "usage: scale_anchor rocks SRC_DB_DIR WORK_DIR | scale_anchor store SRC_DB_DIR WORK_DIR [TABLE,...] | "
                       "scale_anchor scan ROWS DIM THREADS\n");
  return 2;
}

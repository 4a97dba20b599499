// Reads behind the index views: the counts of the statistics, the file list page, the stored
// chunks of one file and the bounded call graph of the hubs.
//
// Every answer is deterministic: files by path, chunks by line_start with equal starts in key
// order, degree ties by name ascending, hub-edge pairs by (in name, out name). A file filter is a
// plain case-insensitive substring: no character of it is a wildcard.
//
// `blocking::` functions block on the database; the functions of the same names in `orvane::store`
// run the same work on the runtime's blocking pool, owning everything they touch.
//
// Thread safety: every operation may be called from any task or thread, concurrently, on one
// handle; each is a set of reads outside any transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"
#include "store/db.h"
#include "store/db_handle.h"

namespace orvane::store {

// One `file_meta` row as the file list shows it; absent numbers read as 0.
struct MetaRow {
  std::string path;
  std::int64_t mtime = 0;
  std::int64_t size = 0;
  std::int64_t chunk_count = 0;
  friend bool operator==(const MetaRow&, const MetaRow&) = default;
};

// One stored chunk of a file, its embedding only counted.
struct ChunkDetailRow {
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  std::string content;
  std::uint64_t embedding_dim = 0;
  std::optional<std::string> symbol;  // short name from "symbol:⟨fqn⟩"
  friend bool operator==(const ChunkDetailRow&, const ChunkDetailRow&) = default;
};

struct GraphNode {
  std::string id;
  std::string name;
  std::string kind;
  std::string file;
  std::int64_t line_start = 0;
  std::int64_t line_end = 0;
  friend bool operator==(const GraphNode&, const GraphNode&) = default;
};

struct GraphEdge {
  std::string source;
  std::string target;
  friend bool operator==(const GraphEdge&, const GraphEdge&) = default;
};

struct CallGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  bool truncated = false;
};

inline constexpr std::size_t FILES_PAGE_CAP = 2000;
inline constexpr std::size_t CHUNKS_PER_FILE = 500;
inline constexpr std::size_t GRAPH_EDGE_LIMIT = 600;
inline constexpr std::size_t GRAPH_NODE_LIMIT = 250;

namespace blocking {

// `file_meta` rows whose `repo` is `repo`. Label "count indexed files".
Result<std::int64_t> count_indexed_files(const engine::Database& db, const std::string& repo);
// Rows of `symbol`. Label "count symbols".
Result<std::int64_t> count_symbols(const engine::Database& db);
// Values in the first stored chunk embedding (0 when no chunk has one). Label "sample embedding dim".
Result<std::int64_t> sample_embedding_dim(const engine::Database& db);
// Up to `limit` rows of `repo` ordered by path; with a non-empty `filter`, only paths that contain
// it ignoring case. Labels "files_page: file_meta (filtered)" and "files_page: file_meta".
Result<std::vector<MetaRow>> files_page(const engine::Database& db, const std::string& repo,
                                        const std::optional<std::string>& filter, std::size_t limit);
// The 500 chunks of `file` with the lowest line_start, ascending. Label "chunks_for_file"; a row
// without line_start, line_end, content or embedding fails with "missing field `x`".
Result<std::vector<ChunkDetailRow>> chunks_for_file(const engine::Database& db, const std::string& file);
// The hubs (at most `node_limit` symbols by callee plus caller degree, each degree list cut at
// 4 × node_limit) and up to `edge_limit` calls among them. Labels "call_graph: callee degree",
// "call_graph: caller degree", "call_graph: hub symbols", "call_graph: hub edges". The degree
// lists are read from the degree summary of `calls` (call_degrees.h) when it is current, else
// counted from every `calls` row; both give the same lists.
Result<CallGraph> call_graph(const engine::Database& db, std::size_t edge_limit, std::size_t node_limit);

}  // namespace blocking

platform::Task<Result<std::int64_t>> count_indexed_files(DbHandle db, std::string repo);
platform::Task<Result<std::int64_t>> count_symbols(DbHandle db);
platform::Task<Result<std::int64_t>> sample_embedding_dim(DbHandle db);
platform::Task<Result<std::vector<MetaRow>>> files_page(DbHandle db, std::string repo,
                                                        std::optional<std::string> filter, std::size_t limit);
platform::Task<Result<std::vector<ChunkDetailRow>>> chunks_for_file(DbHandle db, std::string file);
platform::Task<Result<CallGraph>> call_graph(DbHandle db, std::size_t edge_limit, std::size_t node_limit);

}  // namespace orvane::store

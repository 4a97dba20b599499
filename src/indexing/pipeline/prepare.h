// File preparation (stage 1 of an index run): read a file, refuse binary, unreadable and
// changing files, stamp it, parse it, and turn its call edges and the framework detectors' edges
// into raw-edge records.
//
// Files are read through the run's repository reader (`preparation_reader_options`): opened
// beneath the root with no link followed, non-blocking, regular files only. The walk that listed
// a file checked the same, but possibly minutes earlier: a file swapped since for a link (to the
// settings file, say) or a FIFO is skipped with a read error, never read or waited on.
//
// A file is stamped before and after it is read; when the two stamps differ the file changed
// while it was read and is skipped for this run (the next run picks it up), so a stored stamp
// always belongs to the stored text.
//
// Thread safety: `prepare_file` may run on many threads at once with one shared, already
// detected framework registry and one shared reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "indexing/frameworks/frameworks.h"
#include "indexing/pipeline/rows.h"
#include "parsing/parsing.h"
#include "platform/platform.h"

namespace orvane::indexing {

using Instant = std::chrono::steady_clock::time_point;

struct Prepared {
  std::string path;
  std::vector<parsing::Symbol> symbols;
  std::vector<parsing::Chunk> chunks;
  std::vector<RawEdgeRecord> raw_edges;  // the parser's, then the framework detectors'
  Instant prepared_at;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  std::uint64_t parse_ms = 0;
};

struct Skipped {
  std::string path;
  std::string reason;
};

using PreparedFile = std::variant<Prepared, Skipped>;

// Skip reasons besides "read error: <text>".
inline constexpr std::string_view SKIP_BINARY = "binary file (contains null byte)";
inline constexpr std::string_view SKIP_STAT_FAILED = "stat failed";
inline constexpr std::string_view SKIP_CHANGED = "file changed while being read";

// The reader options of an index run's file preparation below `root`: no size limit (a walked
// file is indexed whatever its size) and no warnings of the reader's own (`prepare_file` logs).
platform::RepoFileReaderOptions preparation_reader_options(std::string root);

// `reader` reads the files of the run's repository; `path` is a walked path below its root.
PreparedFile prepare_file(std::string_view path, const frameworks::FrameworkRegistry& registry,
                          const platform::RepoFileReader& reader);

// Prepares every path on the data-parallel pool and sends each result, in completion order, with a
// blocking send; results the closed channel refuses are dropped. Blocking: run it on the blocking
// pool.
void run_stage_one(std::vector<std::string> paths,
                   std::shared_ptr<const frameworks::FrameworkRegistry> registry,
                   std::shared_ptr<const platform::RepoFileReader> reader, platform::Sender<PreparedFile> tx);

// Milliseconds of a duration, truncated.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);

}  // namespace orvane::indexing

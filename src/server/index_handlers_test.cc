/*
 * Runs a table of index events through event_passes, which settles each kind at compile time: a
 * kind with a `repo` member is compared with the stream's key, and one without it passes whatever
 * the key.
 */
#include "server/index_handlers.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

using indexing::IndexEvent;

// A stream opened for one repository: lifecycle events of its own runs only, per-file events of
// every run; the repository texts compared exactly.
TEST(EventFilter, ByKindAndRepository) {
  // Two rows below differ from this key only in letter case or in separators, so a filter that
  // normalized paths before comparing would let them through and fail here.
  const std::string key = "/work/a";
  struct Case {
    const char* name;
    IndexEvent event;
    bool passes;
  } cases[] = {
      {"started, own", IndexEvent::Started{key, 3, false}, true},
      {"started, other", IndexEvent::Started{"/work/b", 3, false}, false},
      {"started, other case", IndexEvent::Started{"/WORK/A", 3, false}, false},
      {"started, other separator", IndexEvent::Started{"\\work\\a", 3, false}, false},
      {"phase2_start, other", IndexEvent::Phase2Start{"/work/b"}, false},
      {"phase2_done, own", IndexEvent::Phase2Done{key, 5}, true},
      {"completed, other", IndexEvent::Completed{"/work/b", 1, 1, 9}, false},
      {"failed, own", IndexEvent::Failed{key, "boom"}, true},
      {"cancelled, other", IndexEvent::Cancelled{"/work/b"}, false},
      {"file_parsed of any run", IndexEvent::FileParsed{"x.rs", 1, 2, 3, 4}, true},
      {"file_skipped of any run", IndexEvent::FileSkipped{"x.bin", "binary"}, true},
      {"file_embedded of any run", IndexEvent::FileEmbedded{"x.rs", 1, 2, true, "****"}, true},
      {"file_stored of any run", IndexEvent::FileStored{"x.rs", 1, 2}, true},
      {"file_indexed of any run", IndexEvent::FileIndexed{"x.rs", 1, 2, 3, "ok"}, true},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the name printed with
  // it tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(event_passes(c.event, key), c.passes) << c.name;
}

}  // namespace
}  // namespace orvane::server

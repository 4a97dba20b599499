/*
 * Checks is_generated_file against a table of paths, pins the size and order of the pattern list,
 * and queries the shared pattern set from several threads at once.
 */
#include "parsing/generated.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace orvane::parsing {
namespace {

TEST(GeneratedFiles, Paths) {
  // The patterns may match from the middle of a folder name: client/main.go counts because it
  // contains ent/main.go. client/sub/main.go does not, as the part after ent/ may hold no slash.
  // Case must agree, so Form1.designer.cs fails where Form1.Designer.cs passes.
  const struct {
    std::string_view path;
    bool generated;
  } cases[] = {
      {"api/user.pb.go", true},
      {"api/user_grpc.pb.go", true},
      {"api/user.go", false},
      {"api\\models\\user.pb.go", true},
      {"API/USER.PB.GO", false},
      {"Form1.designer.cs", false},
      {"Form1.Designer.cs", true},
      {"client/main.go", true},
      {"client/sub/main.go", false},
      {"dist/app.js", true},
      {"web/dist/app.mjs", true},
      {"dist/js/app.js", false},
      {"dist/app.ts", false},
      {"src/__generated__/schema.graphql", true},
      {"site/.next/server/page.js", true},
      {"a/node_modules/b/index.js", true},
      {"pkg/vendor/x.c", true},
      {"mod/__pycache__/m.cpython-311.pyc", true},
      {"pkg/vendor", false},
      {"target/debug/build/foo/out.rs", true},
      {"target/build/x.rs", false},
      {"k8s/zz_generated.deepcopy.go", true},
      {"parser.tab.c", true},
      {"lex.yy.c", true},
      {"moc_window.cpp", true},
      {"ui_dialog.h", true},
      {"lib/model.g.dart", true},
      {"lib/model.freezed.dart", true},
      {"generated/types.py", false},
      {"generated/types.ts", true},
      {"", false},
      {"x_mock.go", true},
      {"mock_store.go", true},
      {"proto/a_pb2.py", true},
      {"proto/a_pb2_grpc.py", true},
      {"Db/Migrations/2024_Init.cs", true},
      {"app/build/generated/R.java", true},
      {"Sources/Generated/Assets.swift", true},
      {"a.pb.go.bak", false},
      {"a.pb.go\n", false},        // '$' is only the very end of the text
      {"dist/\xc3\xa9.js", true},  // the class matches one whole character
  };
  for (const auto& c : cases) {
    // Prints the path on failure, since the loop alone would not tell which row it was.
    EXPECT_EQ(is_generated_file(c.path), c.generated) << c.path;
  }
}

TEST(GeneratedFiles, PatternListIsFixed) {
  const auto patterns = generated_file_pattern_texts();
  ASSERT_EQ(patterns.size(), 41u);
  EXPECT_EQ(patterns.front(), "\\.pb\\.go$");
  // An ordinary literal needs each backslash doubled, so four here stand for the two in the raw
  // pattern.
  EXPECT_EQ(patterns[3], "mock_[^/\\\\]+\\.go$");
  EXPECT_EQ(patterns.back(), "__pycache__/");
}

TEST(GeneratedFiles, ConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // One slot per thread, sized up front, so the threads write to separate ints and need no lock.
  std::vector<int> hits(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &hits] {
      for (int i = 0; i < 200; ++i) hits[t] += is_generated_file("a/node_modules/x.js") ? 1 : 0;
    });
  }
  // Joining comes before the counts are read; reading earlier would race, and destroying an
  // unjoined thread ends the program.
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 200);
}

}  // namespace
}  // namespace orvane::parsing

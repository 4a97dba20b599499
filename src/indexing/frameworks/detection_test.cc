/*
 * Checks which frameworks are detected for a given set of files, and which files are read to find
 * out. Two kinds of input are used: FixtureRepo writes real files and reads them through the
 * repository reader, while RecordingReader serves texts from memory and notes each request. Both
 * lead to detect_frameworks, which fills registry.active with positions in registry.detectors. The
 * expected lists are therefore numbers: 0 react, 1 express, 2 django, 3 spring, 4 go-gin.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/base.h"
#include "indexing/frameworks/frameworks.h"

namespace orvane::indexing::frameworks {
namespace {

namespace fs = std::filesystem;

// A small repository written to a temporary directory, walked into a file set of relative paths.
class FixtureRepo {
 public:
  // The process id keeps test processes running side by side apart, and the name separates
  // fixtures within one process. Two live fixtures with the same name would share a folder, and
  // the second would wipe the first. The folder is cleared first in case an earlier run with the
  // same id left files behind.
  explicit FixtureRepo(std::string_view name) {
    root_ = fs::temp_directory_path() /
            ("orvane-frameworks-" + std::to_string(::getpid()) + "-" + std::string(name));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~FixtureRepo() { fs::remove_all(root_); }

  // The stream is a temporary, so the file is flushed and closed by the end of its statement and
  // can be read at once. Binary mode keeps the bytes exact, which the size and UTF-8 cases depend
  // on. Returning the fixture allows chained calls.
  FixtureRepo& file(const std::string& rel, std::string_view content) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    files_.insert(rel);
    return *this;
  }

  // Adds `rel` to the file set without writing it (a link, a FIFO or a folder made by the test).
  FixtureRepo& member(const std::string& rel) {
    files_.insert(rel);
    return *this;
  }
  const fs::path& root() const { return root_; }

  // Runs the whole detection on a fresh registry, so calls don't influence each other. The reader
  // is rooted at the fixture folder, and the paths in the set are relative to it.
  std::vector<std::size_t> detect() const {
    platform::RepoFileReader reader(detection_reader_options(root_.string()));
    TextReader text_reader = text_reader_of(reader);
    FrameworkRegistry registry = new_framework_registry();
    detect_frameworks(registry, {files_, text_reader});
    EXPECT_TRUE(registry.detected);
    return registry.active;
  }

 private:
  fs::path root_;
  // The paths offered to detection. An entry need not be a regular file, or even readable.
  PathSet files_;
};

// The order matters beyond this test: active holds positions in this list, so moving a detector
// changes the meaning of the numbers expected in the other tests.
TEST(FrameworkRegistry, FreshRegistry) {
  FrameworkRegistry registry = new_framework_registry();
  std::vector<std::string_view> names;
  for (const auto& d : registry.detectors) names.push_back(d->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"react", "express", "django", "spring", "go-gin"}));
  EXPECT_TRUE(registry.active.empty());
  // Tells a registry that was never run from one that ran and found nothing, since active is empty
  // in both.
  EXPECT_FALSE(registry.detected);
}

// Each block has its own scope, so one fixture's folder is deleted before the next is built.
TEST(FrameworkDetection, FixtureRepositories) {
  {
    FixtureRepo repo("react-express");
    repo.file("package.json",
              R"({"name": "web", "dependencies": {"express": "^4.19.0", "react": "^18.3.0"}})")
        .file("src/App.tsx", "export function App() { return <Header/>; }\n")
        .file("server/index.js", "const app = require('express')();\n")
        .file("node_modules/left-pad/package.json", R"({"name": "left-pad"})");
    // One package.json can activate two detectors, as it names both packages.
    EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{0, 1}));
  }
  {
    FixtureRepo repo("django");
    repo.file("manage.py", "#!/usr/bin/env python\nimport os\n")
        .file("site/settings.py", "# settings for the django project\nDEBUG = True\n")
        .file("blog/views.py", "def index(request):\n    pass\n")
        .file("blog/urls.py", "urlpatterns = []\n");
    // The match rests on settings.py alone: neither manage.py nor the other two files mention
    // django here.
    EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{2}));
  }
  {
    FixtureRepo repo("spring");
    repo.file("pom.xml",
              "<project><parent><groupId>org.springframework.boot</groupId>"
              "<artifactId>spring-boot-starter-parent</artifactId></parent></project>\n")
        .file("src/main/java/demo/App.java", "package demo;\npublic class App {}\n");
    // pom.xml alone decides this, as the Java source has no Spring import.
    EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{3}));
  }
  {
    FixtureRepo repo("gin");
    repo.file("go.mod", "module example.com/api\n\ngo 1.21\n\nrequire github.com/gin-gonic/gin v1.9.1\n")
        .file("main.go", "package main\n");
    EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{4}));
  }
  {
    FixtureRepo repo("plain");
    repo.file("README.md", "react express django spring-boot github.com/gin-gonic/gin\n")
        .file("lib/tool.py", "print('hello')\n");
    // The README names all five frameworks but its path passes no path test, and tool.py is a
    // Python file without any mention of django.
    EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{}));
  }
}

TEST(FrameworkDetection, UnreadableFilesCountAsAbsent) {
  FixtureRepo repo("unreadable");
  // The text contains "react" in quotes and would activate detector 0 if it could be read. The
  // byte FF makes the reader refuse the file, and detection must still go on to find gin in
  // go.mod.
  repo.file("package.json", std::string("{\"react\": 1, \"x\": \"\xFF\"}"))  // not UTF-8
      .file("go.mod", "require github.com/gin-gonic/gin v1\n");
  log::capture_for_tests(true);
  EXPECT_EQ(repo.detect(), (std::vector<std::size_t>{4}));
  std::string log = log::take_captured();
  log::capture_for_tests(false);
  // Skipping the file must leave a trace: the log has to name both the file and the cause.
  EXPECT_NE(log.find("package.json"), std::string::npos) << log;
  EXPECT_NE(log.find("did not contain valid UTF-8"), std::string::npos) << log;
}

// Detection reads through the repository reader: a member that is a link (to a file outside or
// inside the root, or below a linked folder), a FIFO, a folder or a file over the probe limit
// counts as not matching; the same text in a plain file matches.
TEST(FrameworkDetection, ReadsOnlyRegularFilesBeneathTheRootWithinTheLimit) {
  // The same matching text goes into each case, so only the kind or size of the file can change
  // the result.
  const std::string django = "from django.db import models\n";
  struct Case {
    std::string name;
    std::function<void(FixtureRepo&)> make;
    std::vector<std::size_t> active;
  } cases[] = {
      {"a normal file", [&](FixtureRepo& r) { r.file("app/models.py", django); }, {2}},
      {"a link to a file outside the root",
       [&](FixtureRepo& r) {
         // Written next to the fixture folder, so the fixture's destructor does not remove it; the
         // loop below does.
         std::ofstream(r.root().parent_path() / "outside-models.py") << django;
         fs::create_symlink(r.root().parent_path() / "outside-models.py", r.root() / "models.py");
         r.member("models.py");
       },
       {}},
      {"a link to a file inside the root",
       [&](FixtureRepo& r) {
         // The target is named .txt so that it passes no path test itself. A match could only come
         // from following the link.
         r.file("real.txt", django);
         fs::create_symlink(r.root() / "real.txt", r.root() / "models.py");
         r.member("models.py");
       },
       {}},
      {"a link in a parent component",
       [&](FixtureRepo& r) {
         fs::create_directories(r.root() / "real");
         // Written directly instead of through file(), which would add real/models.py to the set
         // and produce a match without the link.
         std::ofstream(r.root() / "real" / "models.py") << django;
         fs::create_directory_symlink(r.root() / "real", r.root() / "app");
         r.member("app/models.py");
       },
       {}},
      {"a FIFO",
       [&](FixtureRepo& r) {
         // Opening a FIFO for reading normally blocks until a writer appears, and there is none,
         // so a reader that opened it plainly would hang the test. A failed ASSERT only leaves
         // this lambda, not the test.
         ASSERT_EQ(::mkfifo((r.root() / "models.py").c_str(), 0600), 0);
         r.member("models.py");
       },
       {}},
      {"a directory",
       [&](FixtureRepo& r) {
         // A folder whose name passes the .py path test, so it is the reader that has to turn it
         // down.
         fs::create_directories(r.root() / "models.py");
         r.member("models.py");
       },
       {}},
      {"an over-size file",
       [&](FixtureRepo& r) {
         // The matching text comes first and the padding adds a full limit's worth, so the file is
         // over by the length of that text. Reading just the first part would wrongly find a
         // match.
         r.file("models.py", django + std::string(platform::REPO_FILE_PROBE_LIMIT, '#'));
       },
       {}},
      {"a file at the limit",
       [&](FixtureRepo& r) {
         // Padded to exactly the limit, which shows that the limit itself is still allowed.
         r.file("models.py", django + std::string(platform::REPO_FILE_PROBE_LIMIT - django.size(), '#'));
       },
       {2}},
  };
  for (const Case& c : cases) {
    // The case's position in the array gives each fixture its own folder, links-0, links-1 and so
    // on. This works only because c is a reference into cases, not a copy.
    FixtureRepo repo("links-" + std::to_string(&c - cases));
    c.make(repo);
    log::capture_for_tests(true);
    EXPECT_EQ(repo.detect(), c.active) << c.name;
    // The captured text is dropped, as only the detection result matters here.
    log::take_captured();
    log::capture_for_tests(false);
    // Runs after each case, including those that never made the file: remove returns false for a
    // missing path and does not throw.
    fs::remove(repo.root().parent_path() / "outside-models.py");
  }
}

// A reader over an in-memory repository that records what it was asked for.
struct RecordingReader {
  std::map<std::string, std::string> contents;
  std::vector<std::string> reads;

  // The returned function holds a pointer to this object, so the recorder must outlive it and must
  // not be moved. A request is noted before the lookup, so reads of unknown paths are counted too;
  // those give nullopt, like an unreadable file.
  TextReader reader() {
    return [this](std::string_view path) -> std::optional<std::string> {
      reads.emplace_back(path);
      auto it = contents.find(std::string(path));
      if (it == contents.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Near misses stand beside matches to mark the edge of each rule. "react-dom" does not count as
// react, yet single quotes work as well as double ones. Paths are tested by their ending, so
// web/mypackage.json and oldsettings.py both pass. A bare mention of django is enough in
// settings.py or manage.py, while other .py files need an import.
TEST(FrameworkDetection, RulesTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::size_t> active;
  } cases[] = {
      {"react only under node_modules", {{"node_modules/react/package.json", R"({"name": "react"})"}}, {}},
      {"react-dom is not react", {{"package.json", R"({"dependencies": {"react-dom": "18"}})"}}, {}},
      {"single quotes", {{"package.json", "{'express': '4', 'react': 18}"}}, {0, 1}},
      {"suffix test on package.json", {{"web/mypackage.json", R"("react")"}}, {0}},
      {"settings.py mentions django in a comment", {{"oldsettings.py", "# django\n"}}, {2}},
      {"manage.py mentions django", {{"manage.py", "os.environ['DJANGO'] = 'django'\n"}}, {2}},
      {"any .py with from django", {{"a/b/models.py", "from django.db import models\n"}}, {2}},
      {"any .py with import django", {{"x.py", "import django\n"}}, {2}},
      {"a plain .py mentioning django", {{"notes.py", "# django\n"}}, {}},
      {"java source", {{"A.java", "import org.springframework.stereotype.Service;\n"}}, {3}},
      {"pom.xml", {{"pom.xml", "<artifactId>spring-boot-starter</artifactId>"}}, {3}},
      {"build.gradle", {{"build.gradle", "implementation 'org.springframework:spring-web'"}}, {3}},
      {"build.gradle.kts is not read", {{"build.gradle.kts", "springframework spring-boot"}}, {}},
      {"kotlin sources are not read", {{"App.kt", "import org.springframework.boot\n"}}, {}},
      {"gin in go.mod", {{"svc/go.mod", "require (\n\tgithub.com/gin-gonic/gin v1.9.1\n)\n"}}, {4}},
      {"gin only in a .go file", {{"main.go", "import \"github.com/gin-gonic/gin\"\n"}}, {}},
      {"gin path with another host", {{"go.mod", "require gitlab.com/gin-gonic/gin v1\n"}}, {}},
      {"react and express in one package.json",
       {{"package.json", R"({"dependencies": {"react": "18", "express": "4"}})"}},
       {0, 1}},
      {"everything",
       {{"package.json", R"("react" "express")"},
        {"manage.py", "django"},
        {"pom.xml", "spring-boot"},
        {"go.mod", "github.com/gin-gonic/gin"}},
       {0, 1, 2, 3, 4}},
      {"empty file set", {}, {}},
  };
  for (const Case& c : cases) {
    RecordingReader rec;
    PathSet files;
    for (const auto& [path, content] : c.files) {
      // A path must go into both places: the set decides what is visited, the map what a read
      // returns.
      files.insert(path);
      rec.contents[path] = content;
    }
    TextReader reader = rec.reader();
    FrameworkRegistry registry = new_framework_registry();
    detect_frameworks(registry, {files, reader});
    // Holds for the empty file set as well: detection counts as done even with nothing to look at.
    EXPECT_TRUE(registry.detected) << c.name;
    EXPECT_EQ(registry.active, c.active) << c.name;
  }
}

TEST(FrameworkDetection, ReadsOnlyFilesThatPassAPathTest) {
  RecordingReader rec;
  // None of the files that get read contains a match. A match would end that detector's search
  // early and hide reads that should be counted.
  rec.contents = {{"package.json", R"({"dependencies": {}})"},
                  {"src/app.py", "x = 1\n"},
                  {"settings.py", "DEBUG = 1\n"},
                  {"README.md", "react"},
                  {"App.kt", "spring"},
                  {"build.gradle.kts", "spring-boot"},
                  {"main.go", "gin"}};
  PathSet files;
  for (const auto& [path, content] : rec.contents) files.insert(path);
  TextReader reader = rec.reader();
  FrameworkRegistry registry = new_framework_registry();
  detect_frameworks(registry, {files, reader});
  EXPECT_TRUE(registry.active.empty());
  // React and Express each read package.json; Django reads each .py once, even settings.py, which
  // passes both of its path tests. Nothing else is opened.
  std::map<std::string, int> counts;
  for (const auto& r : rec.reads) ++counts[r];
  // Comparing whole maps also fails on an unexpected extra file, not only on wrong counts.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"package.json", 2}, {"settings.py", 1}, {"src/app.py", 1}}));
}

TEST(FrameworkDetection, StopsAtTheFirstMatchInSetOrder) {
  RecordingReader rec;
  rec.contents = {{"a.py", "from django import forms\n"}, {"b.py", "from django import db\n"}};
  PathSet files{"a.py", "b.py"};
  TextReader reader = rec.reader();
  // Calls one detector directly, so the recorded reads are its own. Both files would match; b.py
  // must stay unread because a.py already settled the answer.
  EXPECT_TRUE(DjangoDetector().detect({files, reader}));
  EXPECT_EQ(rec.reads, (std::vector<std::string>{"a.py"}));
}

// One registry is used for three runs, and the results go from {0} to {4} to empty. If runs added
// to active instead of replacing it, the second would give {0, 4}. The reader knows both files
// throughout, so only the file set makes the difference.
TEST(FrameworkDetection, DetectingAgainReplacesTheResult) {
  RecordingReader rec;
  rec.contents = {{"package.json", R"("react")"}, {"go.mod", "github.com/gin-gonic/gin"}};
  TextReader reader = rec.reader();
  FrameworkRegistry registry = new_framework_registry();
  PathSet web{"package.json"};
  detect_frameworks(registry, {web, reader});
  EXPECT_EQ(registry.active, (std::vector<std::size_t>{0}));
  PathSet go{"go.mod"};
  detect_frameworks(registry, {go, reader});
  EXPECT_EQ(registry.active, (std::vector<std::size_t>{4}));
  PathSet none;
  detect_frameworks(registry, {none, reader});
  EXPECT_TRUE(registry.active.empty());
  EXPECT_TRUE(registry.detected);
  // With no detector active, even a .tsx file with a JSX tag yields no edges.
  EXPECT_TRUE(extract_framework_edges(registry, "src/App.tsx", "<Header/>", {}).empty());
}

}  // namespace
}  // namespace orvane::indexing::frameworks

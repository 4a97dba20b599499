/*
 * Tests the settings page, the Defender handlers and the routes that lead to them, and checks the
 * repository path functions against a table file. A fake PowerShell runner gives the handlers a
 * fixed outcome or an exception, and the fixture drives each coroutine to its end on a small
 * runtime. The routing test sends requests through a real router with the default Defender context
 * instead of the fake.
 */
#include "server/page_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/base.h"
#include "platform/platform.h"

namespace orvane::server {
namespace {
namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // `mkdtemp` replaces the X characters in the string's own buffer, so `tmpl` holds the real
    // name afterwards. If it fails, the path stays empty.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-page-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code reports failure without throwing a filesystem error, which
    // must not escape a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
using platform::http::Request;
using platform::http::Response;

// Ignores the script text and returns the stored outcome, or throws to imitate a job that fails
// outright.
class FixedRunner final : public PowerShellRunner {
 public:
  explicit FixedRunner(ScriptOutcome o, bool throws = false) : outcome_(std::move(o)), throws_(throws) {}
  ScriptOutcome run(const std::string&) override {
    if (throws_) throw std::runtime_error("worker thread lost");
    return outcome_;
  }

 private:
  ScriptOutcome outcome_;
  bool throws_;
};

class PageRoutesTest : public ::testing::Test {
 protected:
  // Runs a task to completion on the calling thread and hands back its value. `T` must be default
  // constructible, because the result is assigned from inside the wrapper coroutine.
  template <class T>
  T run(platform::Task<T> task) {
    T out{};
    // The wrapper refers to locals of this function, which is sound because `block_on` returns
    // only after the wrapper has finished.
    auto wrap = [&]() -> platform::Task<void> { out = co_await std::move(task); };
    rt_.block_on(wrap());
    return out;
  }
  platform::Runtime rt_{2, 2};
  TempDir tmp_;
};

TEST_F(PageRoutesTest, DefenderStatusReplies) {
  // The two flags in the script output map in order to `data_dir_excluded` and `process_excluded`,
  // hence true and false in the expected reply.
  auto runner = std::make_shared<FixedRunner>(ScriptOutcome{true, 0, "OK|True|False\r\n", ""});
  Response r = run(defender_status_handler(tmp_.path(), {runner, "C:\\o\\orvane.exe"}));
  EXPECT_EQ(r.status, 200u);
  // Comparing the dumped text of an ordered object also fixes the order of the keys in the reply.
  EXPECT_EQ(r.body, nlohmann::ordered_json({{"platform", "windows"},
                                            {"applicable", true},
                                            {"data_dir", normalize_defender_dir(tmp_.path())},
                                            {"process_name", "C:\\o\\orvane.exe"},
                                            {"data_dir_excluded", true},
                                            {"process_excluded", false}})
                        .dump());

  // An exception in the runner has to come back as a 500 reply and not escape the task.
  auto broken = std::make_shared<FixedRunner>(ScriptOutcome{}, true);
  r = run(defender_status_handler(tmp_.path(), {broken, "x"}));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json({{"error", "defender check failed: worker thread lost"}}));
}

TEST_F(PageRoutesTest, DefenderExcludeReplies) {
  // The rows cover success, a non-zero exit code reported in the result, and a runner that throws.
  // The last two share status 500 but differ in the shape of the body.
  struct Case {
    ScriptOutcome outcome;
    bool throws;
    unsigned status;
    std::string body;
  } cases[] = {
      {{true, 0, "", ""}, false, 200, R"({"success":true,"message":"Exclusions added and verified."})"},
      {{true, 1223, "", ""},
       false,
       500,
       R"({"success":false,"message":"Elevation was cancelled or failed (exit 1223). Approve the UAC prompt and retry."})"},
      {{}, true, 500, R"({"error":"defender exclude failed: worker thread lost"})"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FixedRunner>(c.outcome, c.throws);
    Response r = run(defender_exclude_handler(tmp_.path() / "d", {runner, "x"}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(PageRoutesTest, RoutesAndMethods) {
  auto state = std::make_shared<AppState>();
  state->data_dir = tmp_.path();
  state->allowed_hosts = {"localhost", "127.0.0.1", "::1"};
  state->port = 6699;
  Router router(state);
  add_page_routes(router);
  // A known path with the wrong method must give 405, and an unknown path 404.
  struct Case {
    std::string method, path;
    unsigned status;
  } cases[] = {
      {"GET", "/", 200},
      {"POST", "/", 405},
      {"GET", "/api/defender-status", 200},
      {"POST", "/api/defender-status", 405},
      {"POST", "/api/defender-exclude", 500},  // PowerShell cannot start here
      {"GET", "/api/defender-exclude", 405},
      {"GET", "/settings", 404},
      {"GET", "/index.html", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request req;
    req.method = c.method;
    req.raw_path = req.path = req.target = c.path;
    // Host name and port match `allowed_hosts` and `port` set above, so that the status depends on
    // the route and not on a refused Host header.
    req.headers.add("Host", "127.0.0.1:6699");
    Response r = run(router.handle(std::move(req)));
    EXPECT_EQ(r.status, c.status);
    if (c.path == "/" && c.status == 200) {
      EXPECT_EQ(r.body, settings_page_html());
    }
    if (c.path == "/api/defender-exclude" && c.status == 500) {
      auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body["success"], false);
      // Only the start of the message is compared, since the rest depends on the system's launch
      // error.
      EXPECT_TRUE(body["message"].get<std::string>().starts_with("Failed to launch PowerShell: "));
    }
  }
}

TEST_F(PageRoutesTest, PageIsOneSelfContainedDocument) {
  const Response r = settings_page();
  EXPECT_EQ(r.status, 200u);
  // No caching directive; only the page's own origin may frame it.
  const std::vector<std::pair<std::string, std::string>> want_headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Content-Security-Policy", "frame-ancestors 'self'"},
      {"X-Frame-Options", "SAMEORIGIN"},
  };
  // Comparing the whole list makes an additional header, or a different order, fail the test.
  EXPECT_EQ(r.headers.fields(), want_headers);
  EXPECT_EQ(r.body, settings_page_html());
  EXPECT_EQ(settings_page().body, r.body);
  const std::string& html = r.body;
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\" class=\"dark\">"));
  EXPECT_NE(html.find("<title>Orvane Settings</title>"), std::string::npos);
  // Styles and script are inside; nothing is loaded from elsewhere.
  EXPECT_EQ(html.find("/*@STYLES@*/"), std::string::npos);
  // A marker still present would mean that the build did not put the script in its place.
  EXPECT_EQ(html.find("/*@SCRIPT@*/"), std::string::npos);
  EXPECT_EQ(html.find("<script src"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("@import"), std::string::npos);
  EXPECT_NE(html.find("--tw-"), std::string::npos) << "the generated framework styles are inlined";
  EXPECT_NE(html.find(".dark\\:bg-wiki-bg"), std::string::npos) << "class-based dark mode with the palette";
  EXPECT_NE(html.find("function encodeRepoId"), std::string::npos);
}

// The page computes repository keys and names the same way; the browser tests check the page's
// functions against this same table.
TEST(RepoIdentityTable, ServerFunctionsAgree) {
  // The path comes from a macro that the build must define.
  std::ifstream f(ORVANE_REPO_IDENTITY_TABLE);
  ASSERT_TRUE(f) << ORVANE_REPO_IDENTITY_TABLE;
  const auto table = nlohmann::json::parse(f);
  // Each row is a pair of the input and the expected result. Both the POSIX and the Windows rules
  // are called by name, so both are tested on whichever system runs this.
  for (const auto& c : table.at("posix"))
    EXPECT_EQ(repo_key::normalize_repo_path_posix(c[0].get<std::string>()), c[1]) << c[0];
  for (const auto& c : table.at("windows"))
    EXPECT_EQ(repo_key::normalize_repo_path_windows(c[0].get<std::string>()), c[1]) << c[0];
  for (const auto& c : table.at("sanitize"))
    EXPECT_EQ(repo_key::sanitize_repo_name(c[0].get<std::string>()), c[1]) << c[0];
  // This section is only required to have entries; no server function is run on them here.
  EXPECT_GT(table.at("repo_id").size(), 0u);
}

}  // namespace
}  // namespace orvane::server

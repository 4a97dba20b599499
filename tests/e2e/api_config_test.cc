// The real orvaned over HTTP: the route table, the Host and Origin rules, and the settings
// endpoints.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/e2e/api_fixture.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the server as a separate process, talks to it through curl or hand-written requests on a
// socket, and checks the replies against the settings file on disk. SetUp() writes settings with
// one key in each key list but starts nothing, so a test can replace the file or choose arguments
// before it calls start(). Refusals are checked twice, by status and by comparing the file text
// from before and after. What the process holds in memory is checked indirectly: a mask taken from
// GET is sent back in a PUT, which succeeds only while the matching key is held.
const std::string kVoyageKey = "pa-0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 43 characters
// GetMasksKeysAndPutRoundTripsMasks searches the mask for "key", so a replacement value has to
// contain that text or the check proves nothing.
const std::string kLlmKey = "short-llm-key";

class ConfigApiTest : public ApiTest {
 protected:
  void SetUp() override {
    json s = base_settings();
    // A braced list with one string becomes a JSON array of one element, not a plain string. The
    // two lists hold different keys so that a mask from one can be tried in the other.
    s["embedding"]["api_keys"] = {kVoyageKey};
    s["llm"]["api_keys"] = {kLlmKey};
    write_settings(s);
  }
};

// Paths match exactly: "/api/config" answers while "/api/config/" is a 404. A known path with an
// unsupported method gives 405 instead.
TEST_F(ConfigApiTest, RouteTable) {
  start();
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/api/none", 404},      {"GET", "/api/config/", 404}, {"POST", "/api/config", 405},
      {"DELETE", "/api/config", 405}, {"GET", "/api/config", 200},  {"GET", "/nothing/here", 404},
      {"GET", "/api/query", 405},
  };
  for (const auto& c : cases) {
    auto r = api(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) {
      // json::parse throws on a body that is not JSON, so this also fails if a refusal, even for a
      // path outside /api, comes back as plain text.
      EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
    }
  }
  // A 3 MiB body is refused before the settings are touched.
  const std::string before = read_settings_text();
  json big = base_settings();
  // The value has an accepted type, so only its size can cause the refusal. A body with 1,500,000
  // characters passes in OversizedHeadAndEndlessChunkLine, which puts the limit between the two
  // sizes.
  big["index_ignore_filenames"] = {std::string(3 * 1024 * 1024, 'x')};
  auto r = api("PUT", "/api/config", big.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(read_settings_text(), before);
}

TEST_F(ConfigApiTest, GetMasksKeysAndPutRoundTripsMasks) {
  start();
  auto got = api("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.headers.find("application/json"), std::string::npos);
  // The raw text is searched rather than the key fields, so a key that leaks into some other part
  // of the reply is caught too.
  EXPECT_EQ(got.body.find(kVoyageKey), std::string::npos);
  EXPECT_EQ(got.body.find(kLlmKey), std::string::npos);
  json cfg = json::parse(got.body);
  const std::string voyage_mask = cfg["embedding"]["api_keys"][0];
  const std::string llm_mask = cfg["llm"]["api_keys"][0];
  // A long key shows its last four characters, here "ABCD".
  EXPECT_TRUE(voyage_mask.ends_with("ABCD")) << voyage_mask;
  EXPECT_EQ(llm_mask.find("key"), std::string::npos) << "no characters of a short key";
  // The top-level keys in their order.
  std::vector<std::string> keys;
  for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
  // The file written by SetUp() has four top-level keys; the other nine are filled in by the
  // server. Adding or dropping a top-level setting changes this count.
  EXPECT_EQ(keys.size(), 13u);

  // Send back what GET returned, plus a new key: the stored keys stay, the reply shows masks.
  cfg["embedding"]["api_keys"].push_back("pa-brand-new-key");
  cfg["mcp_index_wait_secs"] = 7;
  auto put = api("PUT", "/api/config", cfg.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json reply = json::parse(put.body);
  EXPECT_EQ(reply["embedding"]["api_keys"][0], voyage_mask);
  EXPECT_NE(reply["embedding"]["api_keys"][1], "pa-brand-new-key");
  EXPECT_EQ(reply["llm"]["api_keys"][0], llm_mask);
  json stored = read_settings();
  // Element 0 was sent as a mask and is stored as the full key in the same position; element 1
  // matched no mask form and is stored as sent.
  EXPECT_EQ(stored["embedding"]["api_keys"], json({kVoyageKey, "pa-brand-new-key"}));
  EXPECT_EQ(stored["llm"]["api_keys"], json({kLlmKey}));
  EXPECT_EQ(stored["mcp_index_wait_secs"], 7);
  // Masks survive a restart: the same key gives the same mask.
  proc_.reset();
  // home_ outlives the process, so the new one reads the file that the PUT saved, on a newly
  // chosen port.
  start();
  EXPECT_EQ(json::parse(api("GET", "/api/config").body)["embedding"]["api_keys"][0], voyage_mask);
}

TEST_F(ConfigApiTest, PutNormalisesReposAndOwnsVersionAndGenerations) {
  json s = base_settings();
  // The inner pair starts with a string, so nlohmann::json builds the object {"/srv/kept": 3} and
  // not a nested array. This file replaces the one from SetUp() and has to be written before
  // start().
  s["repo_generations"] = {{"/srv/kept", 3}};
  write_settings(s);
  start();
  json body = base_settings();
  body["version"] = 3;
  // The two entries differ only by the trailing slash. It is removed, while letter case and the
  // resulting duplicate are kept, so two equal entries are stored.
  body["repos"] = {"/Srv/Some/Repo/", "/Srv/Some/Repo"};
  body["repo_generations"] = {{"/srv/forged", 9}};
  auto put = api("PUT", "/api/config", body.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  json stored = read_settings();
  // The version sent was 3; the server writes its own number whatever the body says.
  EXPECT_EQ(stored["version"], 8);
  EXPECT_EQ(stored["repos"], json({"/Srv/Some/Repo", "/Srv/Some/Repo"}));
  EXPECT_EQ(stored["repo_generations"], json({{"/srv/kept", 3}}));
  // An empty object is valid: every setting takes its default.
  auto empty = api("PUT", "/api/config", "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A PUT replaces the settings instead of merging into them: the two repositories saved above are
  // gone because the body did not name them. Generations are the exception and stay.
  EXPECT_EQ(read_settings()["repos"], json::array());
  EXPECT_EQ(read_settings()["repo_generations"], json({{"/srv/kept", 3}}));
}

TEST_F(ConfigApiTest, PutRefusalsLeaveFileAndMemoryUnchanged) {
  start();
  // The mask of the embedding key, used in two ways: refused when placed in the llm list, and
  // accepted at the end in its own list.
  const std::string mask = json::parse(api("GET", "/api/config").body)["embedding"]["api_keys"][0];
  // Each body starts from fresh valid settings, so the one edit is the only possible reason for a
  // refusal.
  auto with = [](auto edit) {
    json b = base_settings();
    edit(b);
    return b.dump();
  };
  // Only the start of the message is compared, which leaves out the parser's own detail after
  // "invalid JSON body: ". In the version case, 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold.
  struct Case {
    const char* name;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {"not JSON", "{nope", "invalid JSON body: "},
      {"wrong type", with([](json& b) { b["repos"] = 5; }), "invalid settings: "},
      {"version out of range", with([](json& b) { b["version"] = 4294967296; }), "invalid settings: "},
      {"generation not a number", with([](json& b) {
         b["repo_generations"] = {{"/a", "x"}};
       }),
       "invalid settings: "},
      {"voyage URL without scheme", with([](json& b) { b["embedding"]["voyage_base_url"] = "plain words"; }),
       "embedding.voyage_base_url is not a valid URL"},
      {"voyage URL of another scheme",
       with([](json& b) { b["embedding"]["voyage_base_url"] = "file:///etc/passwd"; }),
       "embedding.voyage_base_url must be an http or https URL"},
      {"openai URL of another scheme", with([](json& b) { b["llm"]["openai_base_url"] = "ftp://host/"; }),
       "llm.openai_base_url must be an http or https URL"},
      {"unknown mask", with([](json& b) { b["embedding"]["api_keys"] = {"masked:0123456789ab...WXYZ"}; }),
       "embedding.api_keys[0] is a masked key that matches no stored key"},
      {"a mask of the other list", with([&](json& b) { b["llm"]["api_keys"] = {mask}; }),
       "llm.api_keys[0] is a masked key that matches no stored key"},
  };
  const std::string before = read_settings_text();
  // All nine bodies go to the same process, so a change that leaked into memory from one of them
  // would carry over to the accepted PUT after the loop.
  for (const auto& c : cases) {
    auto r = api("PUT", "/api/config", c.body);
    EXPECT_EQ(r.status, 400) << c.name << r.body;
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "starts with".
    EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind(c.error_prefix, 0), 0u)
        << c.name << r.body;
    EXPECT_EQ(read_settings_text(), before) << c.name;
  }
  // Accepted forms: blank URLs pass unchecked and are stored as sent; https passes.
  auto ok = api("PUT", "/api/config", with([&](json& b) {
                  // Sending the mask after nine refusals shows that the process still holds the
                  // original key; otherwise it would match nothing and the PUT would get 400.
                  b["embedding"]["api_keys"] = {mask};
                  b["embedding"]["voyage_base_url"] = "   ";
                  b["llm"]["openai_base_url"] = "https://api.example.test/v1";
                }));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(read_settings()["embedding"]["voyage_base_url"], "   ");
  EXPECT_EQ(read_settings()["embedding"]["api_keys"], json({kVoyageKey}));
}

// A base URL that a PUT would refuse as new input but that the settings already hold (written
// before the check, by hand or by a migration) blocks no save; changing it is still checked.
TEST_F(ConfigApiTest, StoredBaseUrlIsCheckedOnlyWhenChanged) {
  struct Field {
    const char* section;
    const char* key;
  } fields[] = {{"embedding", "voyage_base_url"}, {"llm", "openai_base_url"}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    const std::string name = std::string(f.section) + "." + f.key;
    // Everything before the first colon reads as a scheme, here "localhost". That is why such
    // values are refused with "must be an http or https URL" and not as invalid URLs.
    const std::string stored_url = "localhost:11434/v1";
    json s = base_settings();
    s["embedding"]["api_keys"] = {kVoyageKey};
    s[f.section][f.key] = stored_url;
    write_settings(s);
    // start() constructs the new Process before the assignment drops the old one. Without this
    // reset, the second pass would briefly have two servers on the same settings file.
    proc_.reset();
    start();
    json cfg = json::parse(api("GET", "/api/config").body);
    ASSERT_EQ(cfg[f.section][f.key], stored_url);

    // The steps depend on their order, since each one starts from what the last accepted step
    // stored. The original value passes at first, but is refused once "fixed" has replaced it.
    // Port 99999 is above the maximum of 65535, which makes that URL invalid instead of one with a
    // wrong scheme.
    struct Step {
      const char* what;
      std::function<void(json&)> edit;
      int status;
      std::string error;  // for a refusal
      // A json value rather than a string, so that the "cleared" step can expect null.
      json stored_url;    // the field in the file afterwards
    } steps[] = {
        {"the answer of GET sent back", [](json&) {}, 200, "", stored_url},
        {"another field edited", [](json& b) { b["llm"]["rerank_model"] = "edited-model"; }, 200, "",
         stored_url},
        {"a repository added", [](json& b) { b["repos"].push_back("/srv/not-there/added"); }, 200, "",
         stored_url},
        {"changed to another refused value", [&](json& b) { b[f.section][f.key] = "localhost:9/v1"; }, 400,
         name + " must be an http or https URL", stored_url},
        {"changed to a refused port", [&](json& b) { b[f.section][f.key] = "http://localhost:99999/v1"; },
         400, name + " is not a valid URL", stored_url},
        {"fixed", [&](json& b) { b[f.section][f.key] = "http://localhost:11434/v1"; }, 200, "",
         "http://localhost:11434/v1"},
        {"the old value again, no longer stored", [&](json& b) { b[f.section][f.key] = stored_url; }, 400,
         name + " must be an http or https URL", "http://localhost:11434/v1"},
        {"cleared", [&](json& b) { b[f.section][f.key] = nullptr; }, 200, "", nullptr},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      // The edit is made on a copy, so a refused step leaves nothing behind for the next one.
      json body = cfg;
      step.edit(body);
      const std::string before = read_settings_text();
      auto r = api("PUT", "/api/config", body.dump());
      // A fatal check, because the following steps make no sense if this one left another state.
      ASSERT_EQ(r.status, step.status) << r.body;
      json stored = read_settings();
      EXPECT_EQ(stored[f.section][f.key], step.stored_url);
      if (step.status == 200) {
        // The reply to an accepted PUT becomes the base of the next body, as it would for a client
        // that keeps editing. Its keys are masks, so each later save also has to turn them back
        // into stored keys.
        cfg = json::parse(r.body);
        EXPECT_EQ(cfg[f.section][f.key], step.stored_url);
      } else {
        EXPECT_EQ(json::parse(r.body)["error"], step.error);
        EXPECT_EQ(read_settings_text(), before);
      }
    }
    json stored = read_settings();
    // Edits from the second and third steps have to survive the later refusals and saves, and the
    // key has to survive being sent as a mask each time.
    EXPECT_EQ(stored["llm"]["rerank_model"], "edited-model");
    EXPECT_EQ(stored["repos"], json({"/srv/not-there/added"}));
    EXPECT_EQ(stored["embedding"]["api_keys"], json({kVoyageKey}));
  }
}

// A hand edit of the file after start-up: GET shows the file's value, and sending it back is
// not refused although the running process never held it.
TEST_F(ConfigApiTest, BaseUrlEditedIntoTheFileWhileRunning) {
  start();
  json s = read_settings();
  s["llm"]["openai_base_url"] = "localhost:11434/v1";
  s["llm"]["rerank_model"] = "hand-edited";
  // Written after start(), so the process loaded its settings without this URL.
  write_settings(s);
  json cfg = json::parse(api("GET", "/api/config").body);
  ASSERT_EQ(cfg["llm"]["openai_base_url"], "localhost:11434/v1");
  // Changing an unrelated field makes the save visible in the file.
  cfg["mcp_index_wait_secs"] = 11;
  auto r = api("PUT", "/api/config", cfg.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_settings()["llm"]["openai_base_url"], "localhost:11434/v1");
  EXPECT_EQ(read_settings()["mcp_index_wait_secs"], 11);
  // Another refused value is still refused.
  cfg["llm"]["openai_base_url"] = "localhost:1/v1";
  auto refused = api("PUT", "/api/config", cfg.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(read_settings()["llm"]["openai_base_url"], "localhost:11434/v1");
}

TEST_F(ConfigApiTest, FailedSaveLeavesFileAndMemoryUnchanged) {
  // Files over 1 KiB cannot be written by this process (the signal ignored, so writes fail).
  start({}, {}, "trap '' XFSZ; ulimit -f 2;");
  const std::string before = read_settings_text();
  // The starting file has to be below the limit, or the setup itself would already exceed what the
  // process may write.
  ASSERT_LT(before.size(), 1024u);
  json cfg = json::parse(api("GET", "/api/config").body);
  const std::string mask = cfg["embedding"]["api_keys"][0];
  // Replacing the key makes a leak into memory detectable: if the failed save had taken effect
  // there, the old mask would match no key in the last PUT and get 400 instead of 200.
  cfg["embedding"]["api_keys"] = {"pa-replacement-key-that-is-long-enough-to-show"};
  // 2000 characters alone exceed the 1024-byte limit, so this save cannot be completed.
  cfg["index_ignore_filenames"] = {std::string(2000, 'n')};
  auto r = api("PUT", "/api/config", cfg.dump());
  // The settings are valid and only the write fails, hence 500 and not 400.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("settings"), std::string::npos) << r.body;
  EXPECT_EQ(read_settings_text(), before);
  // The live settings still hold the old key: its mask is still recognised.
  json small = base_settings();
  small["embedding"]["api_keys"] = {mask};
  auto again = api("PUT", "/api/config", small.dump());
  EXPECT_EQ(again.status, 200) << again.body;
}

TEST_F(ConfigApiTest, DirectoryChangeWarnings) {
  TempDir other;
  // Only the data directory is given on the command line, and the body names neither directory.
  // The warning is expected for data_dir alone.
  start({"--data-dir", (other.path() / "data").string()});
  json body = base_settings();
  auto r = api("PUT", "/api/config", body.dump());
  ASSERT_EQ(r.status, 200);
  // Output from another process arrives with a delay, so the test waits for the expected line
  // before it looks for the one that must be absent.
  ASSERT_TRUE(proc_->wait_for_stdout("data_dir change persisted to settings.json")) << proc_->out();
  EXPECT_EQ(proc_->out().find("embeddings_dir change persisted"), std::string::npos);
}

// Every route, attacked as a DNS-rebinding page or a foreign site would: nothing is served, and
// nothing changes.
TEST_F(ConfigApiTest, HostAndOriginAttacksOnEveryRoute) {
  start();
  const std::string before = read_settings_text();
  const std::string p = std::to_string(port_);
  const std::string body = base_settings().dump();
  // "/api/none" is included because it has to give 403 here and not its usual 404, which shows
  // that the rules run before routing.
  struct Route {
    const char* method;
    const char* target;
  } routes[] = {
      {"GET", "/api/config"},
      {"PUT", "/api/config"},
      {"POST", "/api/repos/L3NydmEvYQ/index"},
      {"DELETE", "/api/repos/L3NydmEvYQ/index"},
      {"POST", "/api/repos/L3NydmEvYQ/rebuild"},
      {"POST", "/api/repos/L3NydmEvYQ/cancel-index"},
      {"GET", "/api/repos/L3NydmEvYQ/status"},
      {"GET", "/api/repos/L3NydmEvYQ/index-events"},
      {"POST", "/api/index-all"},
      {"GET", "/api/index-status"},
      {"GET", "/api/none"},
  };
  struct Attack {
    const char* name;
    std::vector<std::string> headers;
    bool writes_only;  // the Origin rule covers methods other than GET and HEAD
  } attacks[] = {
      {"foreign Host", {"Host: attacker.example:" + p}, false},
      {"upper-case foreign Host", {"Host: ATTACKER.EXAMPLE:" + p}, false},
      {"Host port mismatch", {"Host: localhost:1"}, false},
      {"IPv6 literal not allowed", {"Host: [2001:db8::1]:" + p}, false},
      {"foreign Origin", {"Host: 127.0.0.1:" + p, "Origin: http://attacker.example"}, true},
      {"null Origin", {"Host: 127.0.0.1:" + p, "Origin: null"}, true},
      {"Origin port mismatch", {"Host: 127.0.0.1:" + p, "Origin: http://localhost:3000"}, true},
      {"upper-case foreign Origin", {"Host: 127.0.0.1:" + p, "Origin: HTTP://ATTACKER.EXAMPLE"}, true},
  };
  for (const auto& route : routes) {
    const bool write = std::string(route.method) != "GET";
    for (const auto& a : attacks) {
      // The five GET routes get the four Host cases and the six other routes get all eight, so 5*4
      // + 6*8 = 68 requests are sent.
      if (a.writes_only && !write) continue;
      std::string wire =
          std::string(route.method) + " " + route.target + " HTTP/1.1\r\nConnection: close\r\n";
      for (const auto& h : a.headers) wire += h + "\r\n";
      // This body is valid and holds no keys, unlike the stored file. If one PUT got through, the
      // comparison after the loop would show it.
      std::string payload = std::string(route.method) == "PUT" ? body : "";
      wire += "Content-Type: application/json\r\nContent-Length: " + std::to_string(payload.size()) +
              "\r\n\r\n" + payload;
      auto r = raw_http(port_, wire);
      ASSERT_TRUE(r) << route.target << " " << a.name;
      EXPECT_EQ(r->status, 403) << route.method << " " << route.target << " " << a.name;
      EXPECT_EQ(json::parse(r->body).contains("error"), true) << r->body;
    }
  }
  // Compare before the next loop: its allowed DELETE request raises a repository's generation,
  // which rewrites the file.
  EXPECT_EQ(read_settings_text(), before);
  for (const auto& route : routes) {
    // Allowed forms of the same request are not refused by the rules (whatever the route answers).
    for (std::vector<std::string> ok : {std::vector<std::string>{"Host: LocalHost:" + p},
                                        {"Host: [::1]:" + p, "Origin: http://[::1]:" + p},
                                        {"Host: localhost:" + p, "Origin: http://localhost:" + p}}) {
      std::string wire =
          std::string(route.method) + " " + route.target + " HTTP/1.1\r\nConnection: close\r\n";
      for (const auto& h : ok) wire += h + "\r\n";
      // The PUT goes out with an empty body and may well fail for that reason; 403 is the only
      // status ruled out below.
      wire += "Content-Length: 0\r\n\r\n";
      if (std::string(route.target).ends_with("index-events")) continue;  // a stream never ends
      auto r = raw_http(port_, wire);
      ASSERT_TRUE(r);
      EXPECT_NE(r->status, 403) << route.target << " " << ok[0];
    }
  }
  // Refused from the head alone: a 16 MiB body is never sent, the reply comes anyway.
  auto r = raw_http(port_, "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                               "\r\nOrigin: http://attacker.example\r\nContent-Length: 16777216\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST_F(ConfigApiTest, OversizedHeadAndEndlessChunkLine) {
  start();
  // A permitted Host, so that the answer comes from the size limits and not from the Host rule.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  auto big = raw_http(
      port_, "GET /api/config HTTP/1.1\r\n" + host + "X-Big: " + std::string(40000, 'b') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  // "10;" gives a chunk size of 16 in hexadecimal and opens a chunk extension. The 1,048,576
  // characters after it contain no line end, so the server has to give up on the line instead of
  // buffering until it finishes.
  auto endless = raw_http(port_, "PUT /api/config HTTP/1.1\r\n" + host +
                                     "Transfer-Encoding: chunked\r\n\r\n10;" + std::string(1 << 20, 'e'));
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->status, 400);
  // curl's "Expect: 100-continue" for a large body is answered and the PUT goes through.
  json body = base_settings();
  body["index_ignore_filenames"] = {std::string(1500000, 'i')};
  auto put = api("PUT", "/api/config", body.dump(), {"-H", "Expect: 100-continue"});
  EXPECT_EQ(put.status, 200);
  // The interim reply appears in the captured headers ahead of the final one.
  EXPECT_NE(put.headers.find("100 Continue"), std::string::npos) << put.headers;
}

// More idle connections than the process has descriptors: the server keeps serving (new clients
// wait in the backlog for a free slot) instead of ending on a failed accept.
TEST_F(ConfigApiTest, MoreConnectionsThanDescriptors) {
  start({}, {}, "ulimit -n 64;");
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    // Close-on-exec keeps these sockets out of child processes the test starts later. An inherited
    // copy would hold the connection open after the close() below.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    // The kernel completes a connection from the listen backlog, so connect() can succeed for
    // clients the server has not accepted.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      idle.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  // Proves that the limit of 64 descriptors was really exceeded; with fewer connections the test
  // would pass without testing anything.
  EXPECT_GT(idle.size(), 64u);
  // Gives the server time to run into failing accepts before its survival is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(proc_->wait_exit(std::chrono::milliseconds(0))) << proc_->err();
  for (int fd : idle) ::close(fd);
  // Closing the idle sockets frees descriptors, so this request can be accepted and answered.
  auto r = api("GET", "/api/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(proc_->wait_exit(std::chrono::milliseconds(0))) << proc_->err();
}

}  // namespace
}  // namespace orvane::testing

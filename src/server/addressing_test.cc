/*
 * Checks the repository id coding, the JSON error bodies and the masking of API keys. Ids are
 * tested in both directions, and the refused ones must give the exact 400 body. The mask tests pin
 * down its length and shape, because the settings code recognises a mask by its form alone.
 */
#include "server/addressing.h"

#include <gtest/gtest.h>

#include "base/base.h"
#include "server/config_handlers.h"

namespace orvane::server {
namespace {

// Expected keys pass through the same normalisation as the decoded ones, so the table holds
// whatever form that function gives a path. The faulty ids cover padding, the "+" and "/" of the
// ordinary base64 alphabet, and bad lengths; "a%2Fb" has five characters and already fails on
// length.
TEST(Addressing, DecodeRepoIdTable) {
  struct Case {
    std::string id;
    std::optional<std::string> key;  // nullopt: 400 "invalid repo_id encoding"
  } cases[] = {
      {encode_base64url("/home/u/App"), "/home/u/App"},
      {encode_base64url("/home/u/App/"), "/home/u/App"},
      {encode_base64url("/home/u/App//"), "/home/u/App"},
      {"QzovV29yay9BcHA", std::string("C:/Work/App")},
      {"QzovV29yay9BcHA=", std::nullopt},
      {"Qz+vV29yay9BcHA", std::nullopt},
      {"Qz/vV29yay9BcHA", std::nullopt},
      {"Q", std::nullopt},
      {"QzovV", std::nullopt},
      {"_w", std::nullopt},  // the single byte 0xFF: not UTF-8
      {"QR", std::nullopt},  // unused low bits set
      {"a%2Fb", std::nullopt},
      {"", std::string("")},
  };
  for (const auto& c : cases) {
    auto got = decode_repo_id(c.id);
    if (!c.key) {
      ASSERT_FALSE(got.has_value()) << c.id;
      EXPECT_EQ(got.error().status, 400u);
      EXPECT_EQ(got.error().body, R"({"error":"invalid repo_id encoding"})");
    } else {
      ASSERT_TRUE(got.has_value()) << c.id;
      EXPECT_EQ(*got, repo_key::normalize_repo_path(*c.key)) << c.id;
    }
  }
  EXPECT_EQ(encode_base64url("C:/Work/App"), "QzovV29yay9BcHA");
  // The lengths 0 to 5 cover each remainder modulo 3, so both kinds of short final group are
  // exercised, and the last string adds bytes above 0x7F.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_EQ(decode_base64url(encode_base64url(s)), s);
  }
}

TEST(Addressing, ErrorBodies) {
  auto r = error_reply(404, "repo not found");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":"repo not found"})");
  auto e = json_error("query index_meta", Error::labelled("outer", Error("inner cause")));
  EXPECT_EQ(e.status, 500u);
  EXPECT_EQ(e.body, R"({"error":"query index_meta: outer"})");
}

TEST(ApiKeyMask, FormTable) {
  const std::string long_key = "pa-0123456789abcdefghijklmnopqrstuvWXYZ";  // 39 characters
  const std::string short_key = "pa-0123456789abcdefghijklmnopqr";         // 31 characters
  const std::string m_long = mask_api_key(long_key);
  const std::string m_short = mask_api_key(short_key);
  EXPECT_TRUE(m_long.starts_with("masked:"));
  EXPECT_TRUE(m_long.ends_with("...WXYZ")) << m_long;
  // 7 for the prefix, 12 hex digits, 3 dots and 4 key characters make 26.
  EXPECT_EQ(m_long.size(), std::string("masked:").size() + 12 + 3 + 4);
  EXPECT_EQ(m_short.size(), std::string("masked:").size() + 12) << "no characters of a key under 32";
  EXPECT_EQ(m_short.find("pqr"), std::string::npos);
  EXPECT_EQ(mask_api_key(long_key), m_long) << "stable";
  EXPECT_NE(mask_api_key(long_key + "x"), m_long);
  EXPECT_NE(mask_api_key(""), mask_api_key(" "));
  for (const auto& m : {m_long, m_short, mask_api_key("")}) EXPECT_TRUE(is_masked_key(m)) << m;
  // In turn: no digits, too few digits, a tail that does not start with "...", no prefix, and
  // upper-case hex.
  for (std::string s :
       {"masked:", "masked:12345", "masked:0123456789ab-tail", "pa-key", "masked:0123456789AB"}) {
    EXPECT_FALSE(is_masked_key(s)) << s;
  }
}

}  // namespace
}  // namespace orvane::server

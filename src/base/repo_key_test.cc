/*
 * Covers the way from a root path to a repository key and on to its directory name, mostly through
 * tables of input and expected text. The normalizing tests also feed each result back in, because
 * a key that changed on a second pass would name a different repository. The last tests check
 * which names and keys are refused.
 */
#include "base/repo_key.h"

#include <gtest/gtest.h>

namespace orvane::repo_key {
namespace {

struct KeyCase {
  const char* input;
  const char* expected;
};

TEST(NormalizeRepoPathWindows, CaseTable) {
  // The lone sigma after a separator stays σ, because the final form needs a letter before it in
  // the same word.
  const KeyCase cases[] = {
      {"C:/Work/Repo/", "c:\\work\\repo"},
      {"c:\\work\\repo", "c:\\work\\repo"},
      {"C:\\", "c:"},
      {"///\\\\", ""},
      {"", ""},
      {"\\\\Server\\Share\\", "\\\\server\\share"},
      {"D:/Projekte/ÄÖÜ", "d:\\projekte\\äöü"},
      // Full mapping: İ (U+0130) becomes i + combining dot above (two code points).
      {"C:/\xC4\xB0stanbul", "c:\\i\xCC\x87stanbul"},
      // Final sigma: a capital sigma ending a word becomes ς, elsewhere σ.
      {"C:/\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3", "c:\\\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82"},
      {"C:/Work/\xCE\xA3", "c:\\work\\\xCF\x83"},
      {"C:/Ünïcode/日本/", "c:\\ünïcode\\日本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto key = normalize_repo_path_windows(c.input);
    EXPECT_EQ(key, c.expected);
    // A key may be normalized again by a later caller and must come out unchanged.
    EXPECT_EQ(normalize_repo_path_windows(key), key) << "not idempotent";
  }
}

TEST(NormalizeRepoPathPosix, CaseTable) {
  // Case is kept here, unlike in the Windows form, and "/" alone gives an empty key.
  const KeyCase cases[] = {
      {"/home/Me/Repo/", "/home/Me/Repo"},
      {"/home/me/repo", "/home/me/repo"},
      {"C:\\Work\\Repo\\", "C:/Work/Repo"},
      {"/", ""},
      {"//\\", ""},
      {"/srv/ÄÖ//", "/srv/ÄÖ"},
      {"relative/dir\\", "relative/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto key = normalize_repo_path_posix(c.input);
    EXPECT_EQ(key, c.expected);
    EXPECT_EQ(normalize_repo_path_posix(key), key);
  }
}

TEST(NormalizeRepoPath, PlatformFormOnLinux) {
  // Expects the "/" form, so it holds only where `_WIN32` is not defined.
  EXPECT_EQ(normalize_repo_path("/home/Me/Repo\\"), "/home/Me/Repo");
}

TEST(SanitizeRepoName, CaseTable) {
  // Each replaced character gives its own `_`, so `d:\` becomes `d__`, while leading and trailing
  // ones vanish. The last input is split into two literals because `\xFFb` would be read as one
  // hex escape.
  const KeyCase cases[] = {
      {"d:\\projects\\my-app", "d__projects_my_app"},
      {"/home/me/repo", "home_me_repo"},
      {"c:\\work\\repo", "c__work_repo"},
      {"__a__b__", "a__b"},
      {"/srv/日本語/проект", "srv_日本語_проект"},
      {"/srv/٣٤/Ⅻ/½", "srv_٣٤_Ⅻ_½"},  // Nd, Nl and No pass through
      {"/srv/a🙂b", "srv_a_b"},        // a 4-byte symbol becomes one `_`
      {"-./ :", ""},
      {"", ""},
      {"/srv/a\xFF" "b", "srv_a_b"},  // a malformed byte becomes `_`
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_repo_name(c.input), c.expected);
  }
}

TEST(SanitizeRepoName, KeepsTheLast64Bytes) {
  const std::string exact(64, 'a');
  // Exactly 64 bytes is still within the limit, so nothing is cut.
  EXPECT_EQ(sanitize_repo_name(exact), exact);

  const std::string long_key = "/" + std::string(10, 'x') + std::string(55, 'b');  // 65 bytes kept
  const auto name = sanitize_repo_name(long_key);
  EXPECT_EQ(name.size(), 64u);
  // The leading `/` is trimmed first, leaving 65 bytes; the cut then drops one `x` from the front.
  EXPECT_EQ(name, std::string(9, 'x') + std::string(55, 'b'));

  // A cut inside a three-byte character starts at the next character boundary.
  std::string wide = "/";
  for (int i = 0; i < 22; ++i) wide += "日";  // 66 bytes after trimming
  const auto cut = sanitize_repo_name(wide);
  std::string expected;
  for (int i = 0; i < 21; ++i) expected += "日";
  // 66 - 64 = 2 falls inside the first character, so the cut moves to byte 3 and 21 characters (63
  // bytes) remain.
  EXPECT_EQ(cut, expected);
  EXPECT_EQ(sanitize_repo_name(wide), cut);
}

TEST(RepoDirName, ValidityTable) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"home_me_repo", true}, {"a", true}, {"1a", true}, {"", false}, {"123", false},
      {"0", false},           {"a/b", false}, {"..", false}, {"_a", true},  {"a b", false},
      {"___", false},         {"_1", true},   {"a_", true},
  };
  // "1a" and "_1" pass because one character that is not an ASCII digit is enough, while "___"
  // fails for want of any letter or digit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_repo_dir_name(c.name), c.valid);
  }
}

TEST(CheckRepoKey, RefusesKeysThatNameNoDirectory) {
  EXPECT_TRUE(check_repo_key("/home/me/repo"));
  // A long key whose last 64 bytes begin at a separator: the cut name starts with `_`.
  const std::string long_key = "/tmp/" + std::string(60, 'x') + "/abcdefghijklmnopqrstuvwxyz/" + std::string(36, 'y');
  // 36 `y`, a separator, 26 letters and one more separator make exactly 64 bytes, so the name
  // begins with the `_` of that separator.
  ASSERT_EQ(sanitize_repo_name(long_key).front(), '_');
  EXPECT_TRUE(check_repo_key(long_key));
  // "/" and "/-/" sanitize to an empty name; "/2026/" and "/1/" leave digits only.
  for (const char* key : {"/", "/-/", "/2026/", "/1/"}) {
    SCOPED_TRACE(key);
    auto st = check_repo_key(key);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
    // The message must quote the key as given, not the sanitized name alone.
    EXPECT_NE(st.error().text().find(key), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::repo_key

/*
 * Checks that HOME wins when it has a value and that the password database answers otherwise, with
 * ScopedHome restoring the variable after each step.
 */
#include "platform/home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

// Sets or unsets HOME for the scope of the test.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string passwd_home() {
  passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(HomeDir, EnvironmentFirstThenPasswordDatabase) {
  {
    ScopedHome h("/tmp/some-home");
    EXPECT_EQ(home_dir(), std::filesystem::path("/tmp/some-home"));
  }
  // An empty HOME and an unset one must both lead to the password database.
  for (const char* v : {"", static_cast<const char*>(nullptr)}) {
    ScopedHome h(v);
    auto got = home_dir();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->string(), passwd_home());
  }
}

}  // namespace
}  // namespace orvane::platform

/*
 * Checks the file helpers against the real file system. The fixture gives each test a fresh
 * folder, and its helper others lists whatever a replacement left behind there.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    std::random_device rd;
    // Two random numbers keep test processes that run at the same time in separate folders.
    dir_ = fs::temp_directory_path() / ("orvane-files-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~FilesTest() override {
    // The overload with an error code keeps the destructor from throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the folder other than `keep`: leftovers of temporary files.
  std::vector<std::string> others(const std::string& keep) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReplaceFileWritesTheBytesWithTheModeAndLeavesNoTemporaryFile) {
  for (const auto durability : {Durability::kNone, Durability::kSynced}) {
    const fs::path p = dir_ / "f";
    ASSERT_TRUE(replace_file(p, "first", 0600, durability));
    // The explicit length of 7 keeps the NUL and the text after it; a plain literal would end at
    // "sec".
    ASSERT_TRUE(replace_file(p, std::string("sec\0ond", 7), 0600, durability));
    EXPECT_EQ(read(p), std::string("sec\0ond", 7));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // 0600 grants nothing to group or others, so a usual umask takes nothing away from it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(others("f").empty());
    fs::remove(p);
  }
}

TEST_F(FilesTest, ReplaceFileReportsTheFailedStepAndRemovesTheTemporaryFile) {
  // Opening fails with ENOENT, which ends the search for a name at the first attempt.
  auto missing = replace_file(dir_ / "no" / "f", "x", 0644, Durability::kSynced);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReplaceFailure::Step::kCreate);
  EXPECT_EQ(missing.error().err, ENOENT);

  // A non-empty folder at the path cannot be replaced by a file.
  fs::create_directories(dir_ / "d" / "inner");
  // Here the temporary file is written in full and only the rename fails, so the check for
  // leftovers proves that it was removed.
  auto onto_dir = replace_file(dir_ / "d", "x", 0644, Durability::kNone);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().step, ReplaceFailure::Step::kRename);
  EXPECT_EQ(onto_dir.error().err, EISDIR);
  EXPECT_TRUE(others("d").empty());
}

TEST_F(FilesTest, WriteAllAndTheOwnedDescriptor) {
  const fs::path p = dir_ / "w";
  int raw = -1;
  {
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.ok());
    raw = fd.get();
    const std::string big(1 << 20, 'z');
    EXPECT_TRUE(write_all(fd.get(), big));
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.ok());
    EXPECT_EQ(moved.get(), raw);
  }
  // The number is no longer an open descriptor, so fcntl fails.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with its last owner
  EXPECT_EQ(fs::file_size(p), 1u << 20);

  UniqueFd ro(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  // Writing to a read-only descriptor sets EBADF; errno is checked directly afterwards, before
  // other calls can change it.
  EXPECT_FALSE(write_all(ro.get(), "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

TEST(RandomSuffix, SixLettersOrDigits) {
  const std::string a = random_suffix();
  ASSERT_EQ(a.size(), 6u);
  for (char c : a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << a;
  // Two equal draws are possible, but with 62^6 names the chance is about one in 57 billion.
  EXPECT_NE(a, random_suffix());
}

}  // namespace
}  // namespace orvane::platform

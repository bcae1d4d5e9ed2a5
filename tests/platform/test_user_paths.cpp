#include "platform/user_paths.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using corvath::testing::EnvGuard;
using corvath::testing::FileSizeLimit;
using corvath::testing::read_file;
using corvath::testing::TempDir;
using corvath::testing::TempLocalAppData;
using corvath::testing::write_file;
namespace platform = corvath::platform;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(UserPaths, LocalAppDataWinsThenHomeFolder) {
  EnvGuard home_guard("HOME");
  TempLocalAppData lad;
  EXPECT_EQ(platform::local_app_data_dir(), lad.path());
  EXPECT_EQ(platform::user_data_dir(), lad.path() / "CorvathLumora");

  TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(platform::user_data_dir(), home.path() / "CorvathLumora");
  // An empty variable counts as not set rather than as the current folder.
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(platform::local_app_data_dir(), home.path());
}

TEST(UserPaths, ExecutableFolderIsFoundAtRunTime) {
  const fs::path exe = platform::executable_path();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.filename(), "platform_test_user_paths");
  EXPECT_EQ(platform::executable_dir(), exe.parent_path());
  EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(UserPaths, Utf8PathsRoundTrip) {
  const std::string name = "Curaçao São Tomé";
  EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(name)), name);
}

TEST(AtomicWrite, CreatesAndReplacesWithExactBytes) {
  TempDir dir;
  const fs::path f = dir.path() / "a.json";
  const std::string first("one\r\n\0two", 10);
  ASSERT_TRUE(platform::write_file_atomically(f, first));
  EXPECT_EQ(platform::read_file_bytes(f), first);
  ASSERT_TRUE(platform::write_file_atomically(f, ""));
  EXPECT_EQ(platform::read_file_bytes(f), std::string());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicWrite, FailureKeepsPreviousFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path f = dir.path() / "keep.txt";
  write_file(f, "previous content");

  {
    FileSizeLimit limit(64);  // the disk "fills up" after 64 bytes
    std::string error;
    EXPECT_FALSE(platform::write_file_atomically(f, std::string(10000, 'x'), &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(read_file(f), "previous content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.txt"});

  // Missing folder, and a target that is a folder: both refused without side effects.
  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "no" / "such" / "x", "x"));
  fs::create_directories(dir.path() / "sub" / "inner");
  EXPECT_FALSE(platform::write_file_atomically(dir.path() / "sub", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub" / "inner"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"keep.txt", "sub"}));
}

TEST(AtomicWrite, ConcurrentReaderSeesOnlyWholeVersions) {
  TempDir dir;
  const fs::path f = dir.path() / "big.txt";
  const std::string a(300000, 'a'), b(200000, 'b');
  ASSERT_TRUE(platform::write_file_atomically(f, a));

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = platform::read_file_bytes(f);
      if (!got || (*got != a && *got != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(platform::write_file_atomically(f, i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

TEST(ReadFileBytes, MissingFileAndFolderAreNothing) {
  TempDir dir;
  EXPECT_FALSE(platform::read_file_bytes(dir.path() / "missing"));
  EXPECT_FALSE(platform::read_file_bytes(dir.path()));
}

// A file kept aside takes the first free ".broken" name and never replaces an older copy, whatever
// stands there (a file, a folder, a link that points nowhere).
TEST(KeepAside, TakesTheNextFreeNameAndNeverReplacesAnything) {
  TempDir dir;
  const fs::path f = dir.path() / "data.json";
  write_file(f, "first");
  auto a1 = platform::keep_aside_as_broken(f);
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->filename(), "data.json.broken");
  EXPECT_FALSE(fs::exists(f));

  fs::create_directory(dir.path() / "data.json.broken.2");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "data.json.broken.3");
  write_file(f, "second");
  auto a4 = platform::keep_aside_as_broken(f);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->filename(), "data.json.broken.4");
  EXPECT_EQ(read_file(dir.path() / "data.json.broken"), "first");
  EXPECT_EQ(read_file(*a4), "second");
  EXPECT_TRUE(fs::is_directory(dir.path() / "data.json.broken.2"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "data.json.broken.3"));

  // The bare rename refuses every kind of entry at the target and leaves both as they were.
  write_file(f, "third");
  for (const char* target : {"data.json.broken", "data.json.broken.2", "data.json.broken.3"}) {
    std::string why;
    EXPECT_FALSE(platform::rename_without_replacing(f, dir.path() / target, &why)) << target;
    EXPECT_EQ(why, "already exists");
    EXPECT_EQ(read_file(f), "third");
  }
  EXPECT_EQ(read_file(dir.path() / "data.json.broken"), "first");
  // A folder is kept aside the same way; a missing entry cannot be.
  fs::remove(f);
  fs::create_directory(f);
  auto folder = platform::keep_aside_as_broken(f);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename(), "data.json.broken.5");
  std::string why;
  EXPECT_FALSE(platform::keep_aside_as_broken(f, &why));
  EXPECT_FALSE(why.empty());
}

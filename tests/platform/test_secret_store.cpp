#include "platform/secret_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "platform/user_paths.hpp"
#include "support/temp_env.hpp"

namespace fs = std::filesystem;
using corvath::testing::read_file;
using corvath::testing::TempDir;
using corvath::testing::write_file;
namespace platform = corvath::platform;

namespace {

constexpr const char* KEY = "1A2B-3C4D-5E6F-7A8B";

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "machine-a", "0123456789abcdef0123456789abcdef\n");
    write_file(dir_.path() / "machine-b", "fedcba9876543210fedcba9876543210\n");
    here_.secret_file = dir_.path() / "data" / ".secret_key";
    here_.machine_id_files = {dir_.path() / "machine-a"};
  }
  TempDir dir_;
  platform::SecretOptions here_;
};

}  // namespace

TEST_F(SecretStoreTest, RoundTripNeverShowsTheSecret) {
  auto stored = platform::protect_secret(KEY, here_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("sbx1:"));
  EXPECT_TRUE(platform::is_protected_secret(*stored));
  EXPECT_EQ(stored->find("1A2B"), std::string::npos);
  EXPECT_EQ(platform::unprotect_secret(*stored, here_), KEY);

  // A fresh nonce every time: equal keys never give equal stored texts.
  auto again = platform::protect_secret(KEY, here_);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *stored);
  EXPECT_EQ(platform::unprotect_secret(*again, here_), KEY);

  EXPECT_EQ(platform::protect_secret("", here_), std::string());
}

TEST_F(SecretStoreTest, SecretFileIsPrivateAndRandom) {
  ASSERT_TRUE(platform::protect_secret(KEY, here_));
  struct stat st {};
  ASSERT_EQ(::stat(here_.secret_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string secret = read_file(here_.secret_file);
  EXPECT_EQ(secret.size(), 32u);

  platform::SecretOptions other = here_;
  other.secret_file = dir_.path() / "other" / ".secret_key";
  ASSERT_TRUE(platform::protect_secret(KEY, other));
  EXPECT_NE(read_file(other.secret_file), secret);
  // Only the secret file remains; no temporary sits beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(here_.secret_file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretStoreTest, ClearTextIsAcceptedOnRead) {
  EXPECT_EQ(platform::unprotect_secret(KEY, here_), KEY);
  EXPECT_EQ(platform::unprotect_secret("", here_), std::string());
  EXPECT_FALSE(platform::is_protected_secret(KEY));
}

TEST_F(SecretStoreTest, CannotBeOpenedElsewhere) {
  auto stored = platform::protect_secret(KEY, here_);
  ASSERT_TRUE(stored);

  struct Case {
    const char* what;
    platform::SecretOptions options;
  };
  platform::SecretOptions other_machine = here_;
  other_machine.machine_id_files = {dir_.path() / "machine-b"};
  platform::SecretOptions other_account = here_;
  other_account.secret_file = dir_.path() / "elsewhere" / ".secret_key";
  ASSERT_TRUE(platform::protect_secret("x", other_account));  // that account has a secret of its own
  platform::SecretOptions lost_secret = here_;
  lost_secret.secret_file = dir_.path() / "never-created";
  const Case cases[] = {
      {"same secret file copied to another machine", other_machine},
      {"another account's secret", other_account},
      {"secret file gone", lost_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(platform::unprotect_secret(*stored, c.options));
  }
  EXPECT_FALSE(fs::exists(lost_secret.secret_file)) << "reading must never create a secret";

  // The same machine id read from the other standard location still opens it.
  write_file(dir_.path() / "dbus-id", read_file(dir_.path() / "machine-a"));
  platform::SecretOptions same_machine = here_;
  same_machine.machine_id_files = {dir_.path() / "missing-id", dir_.path() / "dbus-id"};
  EXPECT_EQ(platform::unprotect_secret(*stored, same_machine), KEY);
}

TEST_F(SecretStoreTest, DamagedStoredTextsAreRefused) {
  auto stored = platform::protect_secret(KEY, here_);
  ASSERT_TRUE(stored);
  std::string flipped = *stored;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const std::string cases[] = {
      flipped,
      stored->substr(0, stored->size() - 4),
      "sbx1:",
      "sbx1:!!!not base64!!!",
      "sbx1:AAAA",
      "dpapi1:AAAA",  // written on Windows: not readable here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(platform::unprotect_secret(c, here_));
  }
}

TEST_F(SecretStoreTest, DamagedSecretFileIsReplacedOnNextProtect) {
  write_file(here_.secret_file, "short");
  EXPECT_FALSE(platform::unprotect_secret("sbx1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", here_));
  auto stored = platform::protect_secret(KEY, here_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(read_file(here_.secret_file).size(), 32u);
  EXPECT_EQ(platform::unprotect_secret(*stored, here_), KEY);
}

TEST_F(SecretStoreTest, ConcurrentFirstUseAgreesOnOneSecret) {
  constexpr int N = 8;
  std::vector<std::optional<std::string>> results(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { results[i] = platform::protect_secret(KEY, here_); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(platform::unprotect_secret(*r, here_), KEY);
  }
}

TEST_F(SecretStoreTest, DefaultsFollowUserDataFolderAndMachineIdOverride) {
  corvath::testing::TempLocalAppData lad;
  platform::set_default_machine_id_files({dir_.path() / "machine-a"});
  auto stored = platform::protect_secret(KEY);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(platform::user_data_dir() / ".secret_key"));
  EXPECT_EQ(platform::unprotect_secret(*stored), KEY);
  platform::set_default_machine_id_files({dir_.path() / "machine-b"});
  EXPECT_FALSE(platform::unprotect_secret(*stored));
  platform::set_default_machine_id_files({});
}

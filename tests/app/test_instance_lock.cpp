// The one-copy lock on the user data folder, between real processes: held while its owner lives,
// free again the moment the owner is killed, and never a hang on a lock file that is not a file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/instance_lock.hpp"
#include "support/temp_env.hpp"

namespace corvath::app {
namespace {

namespace fs = std::filesystem;
using Outcome = InstanceLock::Outcome;

// The outcome of acquire() in a fresh child process.
Outcome acquire_in_child(const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const auto lock = InstanceLock::acquire(folder);
    ::_exit(static_cast<int>(lock.outcome()));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return static_cast<Outcome>(WEXITSTATUS(status));
}

TEST(InstanceLock, HeldByOneProcessUntilItIsKilled) {
  corvath::testing::TempDir dir;
  const fs::path folder = dir.path() / "CorvathLumora";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const auto lock = InstanceLock::acquire(folder);
    const char c = lock.outcome() == Outcome::acquired ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(acquire_in_child(folder), Outcome::already_running);
  {
    const auto mine = InstanceLock::acquire(folder);
    EXPECT_EQ(mine.outcome(), Outcome::already_running);
    EXPECT_EQ(mine.refusal_text().rfind("Corvath Lumora is already running.\n", 0), 0u) << mine.refusal_text();
  }
  // Killed without a chance to clean up: the system lets go of the lock.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  const auto after = InstanceLock::acquire(folder);
  EXPECT_EQ(after.outcome(), Outcome::acquired);
  EXPECT_EQ(acquire_in_child(folder), Outcome::already_running);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceLock, ALockPathThatIsNotARegularFileFailsAtOnce) {
  corvath::testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / INSTANCE_LOCK_FILE_NAME).c_str(), 0600), 0);
  const auto lock = InstanceLock::acquire(dir.path());
  EXPECT_EQ(lock.outcome(), Outcome::failed);
  EXPECT_NE(lock.error().find("is not a regular file"), std::string::npos) << lock.error();
}

}  // namespace
}  // namespace corvath::app

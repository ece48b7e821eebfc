#include "agent/home/instance_lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

// Whether a forked process (a separate holder of open file descriptions) gets the lock.
bool other_process_acquires(const fs::path& file) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(InstanceLock::try_acquire(file) ? 0 : 3);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstanceLock, OneHolderAtATimeNamedByItsPid) {
  testing::TempDir dir("lock");
  const fs::path file = lock_file_for(dir.path() / "state.json");
  EXPECT_EQ(file, dir.path() / "state.json.lock");
  EXPECT_FALSE(probe_lock(file).held);
  EXPECT_FALSE(fs::exists(file)) << "a probe creates nothing";
  {
    auto lock = InstanceLock::try_acquire(file);
    ASSERT_TRUE(lock);
    EXPECT_EQ(testing::read_file(file), std::to_string(::getpid()) + "\n");
    const LockHolder holder = probe_lock(file);
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(holder.pid, ::getpid());
    EXPECT_FALSE(other_process_acquires(file));
    // The probe did not take the lock away from its holder.
    EXPECT_FALSE(other_process_acquires(file));
  }
  EXPECT_FALSE(probe_lock(file).held);
  EXPECT_TRUE(other_process_acquires(file));
}

TEST(InstanceLock, DescriptorIsClosedOnExec) {
  testing::TempDir dir("lock");
  const fs::path file = lock_file_for(dir.path() / "state.json");
  auto lock = InstanceLock::try_acquire(file);
  ASSERT_TRUE(lock);
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != file) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

TEST(InstanceLock, UnopenableFileIsAnErrorNotAHolder) {
  EXPECT_THROW(InstanceLock::try_acquire("/nonexistent-dir/state.json.lock"), std::system_error);
}

}  // namespace
}  // namespace quorvane::agent

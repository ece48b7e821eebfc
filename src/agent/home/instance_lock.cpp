#include "agent/home/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/home/paths.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::agent {
namespace fs = std::filesystem;
namespace {

std::system_error errno_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// flock that retries when a signal interrupts it.
int lock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

std::optional<pid_t> read_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

fs::path lock_file_for(const fs::path& state_file) {
  return state_file.parent_path() / (state_file.filename().string() + ".lock");
}

std::optional<InstanceLock> InstanceLock::try_acquire(const fs::path& lock_file) {
  // Close-on-exec: the build's children must not inherit (and so prolong) the lock.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A lock file left by another user (an operator's command run as root) still locks when read-only.
  const bool writable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw errno_error(lock_file.string() + ": cannot open");
  // A status probe holds a shared lock for microseconds; a few short retries tell it from an agent.
  for (int attempt = 0;; ++attempt) {
    if (lock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || attempt == 4) {
      const int saved = errno;
      ::close(fd);
      if (saved == EWOULDBLOCK) return std::nullopt;
      errno = saved;
      throw errno_error(lock_file.string() + ": cannot lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!writable) return InstanceLock(fd);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    throw errno_error(lock_file.string() + ": cannot write");
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

// The file stays: removing it would let a newcomer lock a fresh inode while another waits on the old.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

LockHolder probe_lock(const fs::path& lock_file) {
  LockHolder holder;
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return holder;  // no file: nobody has ever run here, or it was removed
  if (lock(fd, LOCK_SH | LOCK_NB) == 0) {
    lock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    holder.held = true;
    holder.pid = read_pid(fd);
  }
  ::close(fd);
  return holder;
}

int take_instance_lock(const Paths& paths, std::optional<InstanceLock>& held) {
  const fs::path file = lock_file_for(paths.state_file);
  try {
    held = InstanceLock::try_acquire(file);
  } catch (const std::exception& e) {
    log::get(COMPONENT).error("Cannot take the instance lock: {}", e.what());
    return 1;
  }
  if (held) return 0;
  const LockHolder holder = probe_lock(file);
  log::get(COMPONENT).error("Another portfolio agent (pid {}) is already running in {}; exiting",
                            holder.pid ? std::to_string(*holder.pid) : "unknown", paths.base_dir.string());
  return 1;
}

}  // namespace quorvane::agent

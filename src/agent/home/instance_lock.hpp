// One agent per directory: an exclusive flock on a lock file beside state.json, held for the whole
// run. The holder writes its process id into the file so that others can name it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorvane::agent {

// The lock file for an agent whose state lives in `state_file`.
std::filesystem::path lock_file_for(const std::filesystem::path& state_file);

class InstanceLock {
 public:
  // Takes the lock, creating the file if needed. A probe that holds the lock for a moment (a status
  // query) is waited out for a few tens of milliseconds. Returns nothing when another process holds
  // it; throws std::system_error when the file cannot be opened or locked for another reason.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& lock_file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether some process holds the lock, without creating the file and without blocking a holder.
struct LockHolder {
  bool held = false;
  std::optional<pid_t> pid;  // as the holder wrote it, when readable
};
LockHolder probe_lock(const std::filesystem::path& lock_file);

struct Paths;

// The service's start: takes the lock into `held` and returns 0, or logs one ERROR line naming the
// holder (or the fault) and returns the exit status 1.
int take_instance_lock(const Paths& paths, std::optional<InstanceLock>& held);

}  // namespace quorvane::agent

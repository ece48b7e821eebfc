// The end of a sandboxed run: nothing on the host looks at what a build wrote (hand-back, strip,
// removal, the gate's reads, publication) while any of the build's processes lives. bwrap reports the
// pid of its PID namespace's init on an info descriptor; once the run is over, on every way out, that
// init is killed and waited for, and with it the kernel ends every process in the namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "agent/isolation/tree_walk.hpp"

namespace quorvane::agent {

// What bwrap wrote on its info descriptor: the init's pid (as the agent sees it) and the namespace's
// inode, when it could be read.
struct SandboxInit {
  pid_t pid = 0;
  unsigned long long pid_namespace = 0;
};
std::optional<SandboxInit> parse_sandbox_info(const std::string& text);

class SandboxTeardown {
 public:
  // Makes the pipe bwrap reports on.
  SandboxTeardown();
  // Ends the namespace when finish() was not reached (a time-out, an exception); errors are logged.
  ~SandboxTeardown();
  SandboxTeardown(const SandboxTeardown&) = delete;
  SandboxTeardown& operator=(const SandboxTeardown&) = delete;

  // The write end, for the child (bwrap's --info-fd).
  int child_end() const { return write_.get(); }

  // Kills the namespace's init if bwrap has reported it already (the run goes on until bwrap sees its
  // end); false when there is nothing to kill yet.
  bool kill_now();

  // The namespace's init, once bwrap has reported it.
  std::optional<pid_t> init_pid();

  // Kills the namespace's init and waits until it is gone: afterwards no process of the build lives.
  // Throws std::runtime_error when it does not end within `wait`.
  void finish(std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  std::optional<SandboxInit> init();  // reads the pipe once something is there

  std::mutex mutex_;
  UniqueFd read_;
  UniqueFd write_;
  std::string info_;
  std::optional<SandboxInit> init_;
  bool finished_ = false;
};

}  // namespace quorvane::agent

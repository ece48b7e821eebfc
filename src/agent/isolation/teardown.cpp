#include "agent/isolation/teardown.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::agent {
namespace {

std::string proc_dir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// Whether `pid` is still the init of the build's namespace and has not ended (a zombie has: the
// kernel ends every other process of the namespace before its init becomes one).
bool init_alive(const SandboxInit& init) {
  const std::string dir = proc_dir(init.pid);
  std::ifstream status(dir + "/status");
  if (!status) return false;
  bool nested_init = false;
  bool ended = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) ended = line.find('Z') != std::string::npos || line.find('X') != std::string::npos;
    if (line.rfind("NSpid:", 0) == 0) {
      std::istringstream ids(line.substr(6));
      std::string id;
      int count = 0;
      std::string last;
      while (ids >> id) {
        ++count;
        last = id;
      }
      nested_init = count >= 2 && last == "1";
    }
  }
  if (!nested_init || ended) return false;
  // The namespace itself, where the agent may look: a pid used again is another process.
  struct stat ns {};
  if (init.pid_namespace != 0 && ::stat((dir + "/ns/pid").c_str(), &ns) == 0 && ns.st_ino != init.pid_namespace)
    return false;
  return true;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

}  // namespace

std::optional<SandboxInit> parse_sandbox_info(const std::string& text) {
  try {
    const Json j = json::parse(text);
    const auto pid = j.find("child-pid");
    if (!j.is_object() || pid == j.end() || !pid->is_number_integer() || pid->get<long long>() <= 1) return std::nullopt;
    SandboxInit init;
    init.pid = static_cast<pid_t>(pid->get<long long>());
    if (const auto ns = j.find("pid-namespace"); ns != j.end() && ns->is_number_unsigned())
      init.pid_namespace = ns->get<unsigned long long>();
    return init;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SandboxTeardown::SandboxTeardown() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe for the sandbox's status");
  read_.reset(ends[0]);
  write_.reset(ends[1]);
  // Kept above the standard descriptors, as the child expects.
  for (UniqueFd* end : {&read_, &write_}) {
    if (end->get() <= 2) {
      const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) throw std::system_error(errno, std::generic_category(), "pipe for the sandbox's status");
      end->reset(moved);
    }
  }
  ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
}

SandboxTeardown::~SandboxTeardown() {
  try {
    finish();
  } catch (const std::exception& e) {
    log::get(COMPONENT).error("{}", e.what());
  }
}

std::optional<SandboxInit> SandboxTeardown::init() {
  if (init_) return init_;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || info_.size() > 65536) break;
    info_.append(buffer, static_cast<std::size_t>(n));
  }
  // bwrap writes one object before the build starts; only that is read.
  if (const std::size_t end = info_.find('}'); end != std::string::npos) init_ = parse_sandbox_info(info_.substr(0, end + 1));
  return init_;
}

bool SandboxTeardown::kill_now() {
  const std::lock_guard lock(mutex_);
  const auto found = init();
  if (!found) return false;
  const UniqueFd pidfd(pidfd_open(found->pid));
  if (!pidfd.valid() || !init_alive(*found)) return true;
  pidfd_kill(pidfd.get());
  return true;
}

std::optional<pid_t> SandboxTeardown::init_pid() {
  const std::lock_guard lock(mutex_);
  const auto found = init();
  if (!found) return std::nullopt;
  return found->pid;
}

void SandboxTeardown::finish(std::chrono::milliseconds wait) {
  const std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  write_.reset();
  const auto found = init();
  // No report: bwrap never made the namespace.
  if (!found) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The descriptor holds the process: checked to be the namespace's init after it is taken, killed and
  // waited for through it. Without pidfds (before Linux 5.3) its /proc entry is watched instead.
  const UniqueFd pidfd(pidfd_open(found->pid));
  if (!pidfd.valid() && errno == ESRCH) return;
  if (!init_alive(*found)) return;
  if (pidfd.valid()) {
    if (pidfd_kill(pidfd.get()) != 0 && errno == ESRCH) return;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) break;
    }
  } else {
    ::kill(found->pid, SIGKILL);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!init_alive(*found)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  throw std::runtime_error(fmt::format(
      "The build's processes did not end within {} seconds of being killed (pid {}): the project is left "
      "as it is",
      wait.count() / 1000, found->pid));
}

}  // namespace quorvane::agent

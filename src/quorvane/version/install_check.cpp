#include "quorvane/version/install_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/version/install_probes.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane {
namespace install_check {
namespace {

// The report is the one telemetry send that waits; it must not hold a failing start up for long.
constexpr std::chrono::milliseconds REPORT_TIMEOUT{2000};

std::mutex overrides_mutex;
std::vector<std::string> forced_missing;

bool forced(std::string_view name) {
  std::lock_guard lock(overrides_mutex);
  for (const auto& n : forced_missing) {
    if (n == name) return true;
  }
  return false;
}

bool usable(const Component& component) {
  if (forced(component.name)) return false;
  try {
    return component.usable();
  } catch (const std::exception& e) {
    log::get("shared.install_check").debug("Probe {} failed: {}", component.name, e.what());
    return false;
  }
}

// Sends the message to Sentry with a client of the library's own release; never fails the caller.
void report(const std::string& message, const std::string& dsn) {
  auto& logger = log::get("shared.install_check");
  try {
    if (!telemetry::client_initialized())
      telemetry::init_client(dsn, fmt::format("quorvane-shared@{}", version));
    if (!telemetry::capture_message_sync(message, "error", REPORT_TIMEOUT)) {
      logger.debug("The install check report was not delivered");
    }
  } catch (const std::exception& e) {
    logger.debug("The install check report failed: {}", e.what());
  }
}

// The mapping layer's probe loads libpq and what it drags in (Kerberos, LDAP, GnuTLS): by far the
// slowest, so it runs beside the others rather than before them.
enum class Group { orm, others };

bool in_group(const Component& component, Group group) { return (component.name == "orm") == (group == Group::orm); }

std::vector<std::string> probe_here(std::optional<Group> group = std::nullopt) {
  std::vector<std::string> names;
  for (const auto& component : components()) {
    if (group && !in_group(component, *group)) continue;
    if (!usable(component)) names.emplace_back(component.name);
  }
  return names;
}

bool single_threaded() {
  std::error_code ec;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++threads;
  }
  return !ec && threads == 1;
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // the read end of the pipe the child writes its missing names to, one per line
};

// Probes one group in a child process, a copy of this one: what the probes load and touch (libpq
// and its dependencies, OpenSSL's providers and cipher tables, the schema metadata) then never
// enters this process, which for the agent idles for hours.
std::optional<Child> start_child(Group group) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (const auto& name : probe_here(group)) out += name + "\n";
    std::size_t written = 0;
    while (written < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(1);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // nothing of the parent's (buffers, exit handlers) runs twice
  }
  ::close(fds[1]);  // before any other fork, so that only this child holds the write end
  return Child{pid, fds[0]};
}

// The child's names; nothing when it did not end normally.
std::optional<std::vector<std::string>> finish_child(const Child& child) {
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.fd);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    names.push_back(text.substr(start, end - start));
  }
  return names;
}

// Both groups at once, each in a child; the names in check order.
std::optional<std::vector<std::string>> probe_in_children() {
  const auto orm = start_child(Group::orm);
  if (!orm) return std::nullopt;
  const auto others = start_child(Group::others);
  const auto orm_names = finish_child(*orm);
  if (!others) return std::nullopt;
  const auto other_names = finish_child(*others);
  if (!orm_names || !other_names) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& component : components()) {
    const auto& group = in_group(component, Group::orm) ? *orm_names : *other_names;
    if (std::find(group.begin(), group.end(), component.name) != group.end()) names.emplace_back(component.name);
  }
  return names;
}

}  // namespace

std::vector<std::string> missing_components() {
  // fork is only safe while no other thread can hold a lock the child needs; that is always so
  // before main, where every program runs the check.
  if (single_threaded()) {
    if (auto names = probe_in_children()) return *names;
  }
  return probe_here();
}

void run() {
  const auto names = missing_components();
  if (names.empty()) return;

  const std::string message =
      fmt::format("quorvane-shared v{}: missing dependencies: {}", version, fmt::join(names, ", "));
  // Before any log output is configured, an ERROR record with no handler still reaches stderr.
  log::get("shared.install_check").error("{}", message);

  const char* dsn = std::getenv("SENTRY_DSN");  // the environment only, never .env
  const bool telemetry_missing = std::find(names.begin(), names.end(), "telemetry") != names.end();
  if (dsn != nullptr && *dsn != '\0' && !telemetry_missing) report(message, dsn);

  throw InstallError(message);
}

void set_missing_for_tests(std::vector<std::string> names) {
  std::lock_guard lock(overrides_mutex);
  forced_missing = std::move(names);
}

}  // namespace install_check

void validate_install() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    try {
      install_check::run();
    } catch (const InstallError& e) {
      failure = e.what();
    }
  });
  if (failure) throw InstallError(*failure);
}

}  // namespace quorvane

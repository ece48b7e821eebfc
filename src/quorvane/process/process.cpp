#include "quorvane/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "quorvane/text/text.hpp"

extern char** environ;

namespace quorvane::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::function<void()>& interrupt_hook() {
  static std::function<void()> hook;
  return hook;
}

std::function<bool()>& cancel_check() {
  static std::function<bool()> check;
  return check;
}

bool cancel_requested() {
  auto& check = cancel_check();
  return check && check();
}

void interrupted() {
  if (auto& hook = interrupt_hook()) hook();
}

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[noreturn]] void throw_start(const std::string& what, int err) {
  throw StartError(fmt::format("{}: {}", what, std::strerror(err)));
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so that the child's dup2 onto
// 1 and 2 can never clobber one of them even when the agent runs with a standard stream closed.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_start("cannot create a pipe", errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_start("cannot create a pipe", errno);
    end = Fd(moved);
  }
  return {std::move(ends[0]), std::move(ends[1])};
}

// The agent's environment (unless cleared) with `overrides` replacing or adding variables.
std::vector<std::string> child_environment(const Options& options) {
  std::vector<std::string> env;
  for (char** entry = environ; !options.clear_env && entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    const bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                      [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

// The paths to try for the program, in the order execvp would try them. PATH is the child's.
std::vector<std::string> candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string_view path = "/bin:/usr/bin";
  for (const auto& item : env) {
    if (item.rfind("PATH=", 0) == 0) path = std::string_view(item).substr(5);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// A close-on-exec descriptor of `file` above the standard descriptors, like the pipes.
Fd open_above_std(const std::filesystem::path& file, int flags) {
  Fd fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
  if (!fd.open()) throw_start(fmt::format("cannot open {}", file.string()), errno);
  if (fd.get() <= 2) {
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) throw_start(fmt::format("cannot open {}", file.string()), errno);
    fd = Fd(moved);
  }
  return fd;
}

// What the child reports through the error pipe when it cannot exec.
struct StartFailure {
  int stage;  // 1: chdir, 2: exec
  int error;
};

[[noreturn]] void child_fail(int fd, int stage, int error) {
  const StartFailure failure{stage, error};
  [[maybe_unused]] const auto n = ::write(fd, &failure, sizeof failure);
  ::_exit(127);
}

// Closes [first, last] in the child: close_range where the kernel has it, otherwise one by one up
// to `highest` (the descriptor limit, looked up before the fork).
void close_span(unsigned first, unsigned last, unsigned highest) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
#endif
  for (unsigned fd = first; fd <= std::min(last, highest); ++fd) ::close(static_cast<int>(fd));
}

// Runs in the forked child: only async-signal-safe calls from here on. `fd_limit` bounds the
// descriptor numbers for the fallback of close_span.
[[noreturn]] void exec_child(int in_fd, int out_fd, int err_fd, int report_fd, int pass_fd, const char* cwd,
                             char* const* argv, char* const* envp, const std::vector<char*>& paths,
                             unsigned fd_limit) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);  // the agent may ignore it; tools expect the default
  if (in_fd >= 0 && ::dup2(in_fd, 0) < 0) child_fail(report_fd, 2, errno);
  if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail(report_fd, 2, errno);
  // Nothing of the agent's but the standard streams reaches the program: not the link's socket,
  // not a descriptor some library opened without close-on-exec. The report pipe (close-on-exec,
  // above 2) stays open until the exec.
  unsigned first = 3;
  if (pass_fd >= 0) {
    if (report_fd == 3 && (report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 4)) < 0) child_fail(3, 2, errno);
    if (pass_fd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(pass_fd, 3) < 0) child_fail(report_fd, 2, errno);
    first = 4;
  }
  const auto report = static_cast<unsigned>(report_fd);
  close_span(first, report - 1, fd_limit);
  close_span(report + 1, ~0U, fd_limit);
  if (cwd && ::chdir(cwd) != 0) child_fail(report_fd, 1, errno);
  bool denied = false;
  for (char* path : paths) {
    ::execve(path, argv, envp);
    switch (errno) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        child_fail(report_fd, 2, errno);
    }
  }
  child_fail(report_fd, 2, denied ? EACCES : ENOENT);
}

// waitpid that survives signals; reports them through the hook.
int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
    interrupted();
  }
  return status;
}

int exit_code(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string seconds_text(Duration d) {
  const auto ms = std::chrono::duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}", ms / 1000);
  return fmt::format("{:g}", static_cast<double>(ms) / 1000.0);
}

std::string decode(const std::string& bytes) { return text::normalize_newlines(text::decode_lossy(bytes)); }

int remaining_ms(Clock::time_point until, Clock::time_point now) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// The last `limit` bytes of a stream; older bytes are dropped as new ones arrive. Once full, the
// buffer is a ring: `head_` is both the oldest byte and the next place to write.
class Tail {
 public:
  explicit Tail(std::size_t limit) : limit_(limit) {}

  void append(const char* p, std::size_t n) {
    total_ += n;
    if (data_.size() < limit_) {
      const std::size_t fits = std::min(n, limit_ - data_.size());
      data_.append(p, fits);
      p += fits;
      n -= fits;
    }
    if (n == 0) return;
    if (n >= limit_) {
      std::memcpy(data_.data(), p + (n - limit_), limit_);
      head_ = 0;
      return;
    }
    const std::size_t first = std::min(n, limit_ - head_);
    std::memcpy(data_.data() + head_, p, first);
    std::memcpy(data_.data(), p + first, n - first);
    head_ = (head_ + n) % limit_;
  }

  // The kept bytes in order. When older bytes were dropped, the continuation bytes of a code point
  // whose start went with them are dropped too, so that the cut never shows up as U+FFFD.
  std::string take() {
    std::rotate(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
    head_ = 0;
    if (total_ > limit_) {
      std::size_t skip = 0;
      while (skip < 3 && skip < data_.size() && (static_cast<unsigned char>(data_[skip]) & 0xC0) == 0x80) ++skip;
      data_.erase(0, skip);
    }
    return std::move(data_);
  }

 private:
  std::size_t limit_;
  std::string data_;
  std::size_t head_ = 0;
  std::size_t total_ = 0;
};

// Captures both pipes until the child has exited and reading may stop, or the time-out runs out.
class Capture {
 public:
  Capture(pid_t pid, Fd out, Fd err, const Options& options)
      : pid_(pid), options_(options), start_(Clock::now()), data_{Tail(options.capture_limit), Tail(options.capture_limit)} {
    pipes_[0] = std::move(out);
    pipes_[1] = std::move(err);
    for (auto& pipe : pipes_) ::fcntl(pipe.get(), F_SETFL, ::fcntl(pipe.get(), F_GETFL) | O_NONBLOCK);
    // Readable when the child ends; without it the wait falls back to short polling slices.
#ifdef SYS_pidfd_open
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  }

  // Returns the wait status, or nothing when the time-out ran out (the group is then killed).
  std::optional<int> run() {
    for (;;) {
      const auto now = Clock::now();
      if (!exited_ && options_.timeout && now - start_ >= *options_.timeout) return std::nullopt;
      if (!exited_ && cancel_requested()) {
        cancelled_ = true;
        return std::nullopt;
      }
      if (exited_ && (closed() || !group_alive() || now >= grace_end_)) {
        drain_available();
        return status_;
      }
      wait_for_activity(now);
      read_ready();
      if (!exited_) check_exit();
    }
  }

  bool cancelled() const { return cancelled_; }
  std::string take_out() { return data_[0].take(); }
  std::string take_err() { return data_[1].take(); }

  void kill_group() {
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should setpgid have failed, the child itself still goes
    wait_blocking(pid_);
  }

 private:
  bool closed() const { return !pipes_[0].open() && !pipes_[1].open(); }

  bool group_alive() const { return ::killpg(pid_, 0) == 0 || errno == EPERM; }

  void wait_for_activity(Clock::time_point now) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    for (const auto& pipe : pipes_) {
      if (pipe.open()) fds[count++] = pollfd{pipe.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (exited_) {
      // Re-check the group now and then: it may be gone while an escaped process holds a pipe.
      timeout = std::min(remaining_ms(grace_end_, now), 20);
    } else {
      if (pidfd_.open()) fds[count++] = pollfd{pidfd_.get(), POLLIN, 0};
      else timeout = 50;
      if (options_.timeout) {
        const int left = remaining_ms(start_ + *options_.timeout, now);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
    }
    // A signal may land on another thread of the process (a resolver thread, say) and then never
    // interrupts this poll: with a hook installed, wake up now and then and let it look.
    const bool watching = static_cast<bool>(interrupt_hook()) || static_cast<bool>(cancel_check());
    if (watching) timeout = timeout < 0 ? 100 : std::min(timeout, 100);
    if (::poll(fds.data(), count, timeout) < 0 && errno == EINTR) {
      interrupted();
    } else if (watching) {
      interrupted();
    }
  }

  // One read per open pipe and round, so a flood on one pipe cannot starve the other or the clock.
  void read_ready() {
    for (int i = 0; i < 2; ++i) read_once(i);
  }

  // What the child left in the pipes, bounded: an escaped process may keep writing for ever, but
  // the child's own output never exceeds the pipe's capacity once it has exited.
  void drain_available() {
    for (int i = 0; i < 2; ++i) {
      for (int chunk = 0; chunk < 32 && read_once(i); ++chunk) {
      }
    }
  }

  // True when bytes were read.
  bool read_once(int i) {
    auto& pipe = pipes_[i];
    if (!pipe.open()) return false;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        data_[i].append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        pipe.reset();
        return false;
      }
      if (errno == EINTR) {
        interrupted();
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) pipe.reset();
      return false;
    }
  }

  void check_exit() {
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) interrupted();
    if (done == pid_) {
      exited_ = true;
      status_ = status;
      grace_end_ = Clock::now() + options_.exit_grace;
      pidfd_.reset();
    }
  }

  pid_t pid_;
  const Options& options_;
  Clock::time_point start_;
  Fd pipes_[2];
  Fd pidfd_;
  Tail data_[2];
  bool exited_ = false;
  bool cancelled_ = false;
  int status_ = 0;
  Clock::time_point grace_end_{};
};

}  // namespace

void set_interrupt_hook(std::function<void()> hook) { interrupt_hook() = std::move(hook); }

void set_cancel_check(std::function<bool()> check) { cancel_check() = std::move(check); }

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("process::run needs a program");
  const std::string& program = argv.front();
  if (program.empty()) throw ProgramNotFound("program not found: ''");
  // A step whose work is no longer this process's does not start (a git or gh step past a lease).
  if (cancel_requested()) throw Cancelled(fmt::format("{} was not started: its work is no longer this process's", program));

  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options);
  std::vector<std::string> paths = candidates(program, env);
  const std::vector<char*> arg_ptrs = pointers(args);
  const std::vector<char*> env_ptrs = pointers(env);
  std::vector<char*> path_ptrs = pointers(paths);
  path_ptrs.pop_back();
  const std::string cwd = options.cwd.string();
  unsigned fd_limit = 1U << 20;  // the kernel's default ceiling when the limit says "unlimited"
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= fd_limit)
    fd_limit = static_cast<unsigned>(files.rlim_cur);

  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  auto [report_read, report_write] = make_pipe();
  const Fd in_file = options.stdin_file.empty() ? Fd() : open_above_std(options.stdin_file, O_RDONLY);
  const Fd out_file =
      options.stdout_file.empty() ? Fd() : open_above_std(options.stdout_file, O_WRONLY | O_CREAT | O_TRUNC);

  const pid_t pid = ::fork();
  if (pid < 0) throw_start(fmt::format("cannot start {}", program), errno);
  if (pid == 0) {
    exec_child(in_file.get(), out_file.open() ? out_file.get() : out_write.get(), err_write.get(), report_write.get(),
               options.pass_fd, cwd.empty() ? nullptr : cwd.c_str(),
               arg_ptrs.data(), env_ptrs.data(), path_ptrs, fd_limit);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists whichever side runs first
  out_write.reset();
  err_write.reset();
  report_write.reset();

  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) interrupted();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    wait_blocking(pid);
    if (failure.stage == 1) {
      throw_start(fmt::format("cannot run {} in {}", program, cwd), failure.error);
    }
    if (failure.error == ENOENT) throw ProgramNotFound(fmt::format("program not found: {}", program));
    throw_start(fmt::format("cannot start {}", program), failure.error);
  }
  report_read.reset();

  Capture capture(pid, std::move(out_read), std::move(err_read), options);
  const std::optional<int> status = capture.run();
  if (!status && capture.cancelled()) {
    capture.kill_group();
    throw Cancelled(fmt::format("{} was stopped: its work is no longer this process's", program));
  }
  if (!status) {
    capture.kill_group();
    throw TimeoutError(fmt::format("{} timed out after {} seconds", program, seconds_text(*options.timeout)));
  }
  return Result{exit_code(*status), decode(capture.take_out()), decode(capture.take_err())};
}

}  // namespace quorvane::process

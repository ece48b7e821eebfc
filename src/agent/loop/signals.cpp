#include "agent/loop/signals.hpp"

#include "agent/loop/notify.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvane/log/log.hpp"

namespace net = boost::asio;

namespace quorvane::agent {
namespace {

RunFlag* g_flag = nullptr;
int g_write_fd = -1;

extern "C" void on_stop_signal(int) {
  const int saved = errno;
  if (g_flag) g_flag->running.store(false);
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(RunFlag& flag) : flag_(flag) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create the signal pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  g_flag = &flag;
  g_write_fd = write_fd_;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocking wait sees EINTR and can log the line at once
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

StopSignals::~StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  g_flag = nullptr;
  g_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignals::drain() {
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) log::get(COMPONENT).info("Shutdown signal received");
    notify::stopping();
  }
}

net::awaitable<void> StopSignals::watch() {
  // A copy of its own (the stream closes it), close-on-exec like every descriptor the agent opens.
  const int copy = ::fcntl(read_fd_, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw std::runtime_error("cannot watch the signal pipe");
  net::posix::stream_descriptor pipe(co_await net::this_coro::executor, copy);
  for (;;) {
    co_await pipe.async_wait(net::posix::stream_descriptor::wait_read, net::use_awaitable);
    drain();
    flag_.wake();  // the handler cleared the flag; a pause in progress ends now
  }
}

}  // namespace quorvane::agent

#include "agent/loop/signals.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/capture_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;
using testing::ScopedCapture;
using testing::ScopedEnv;
using testing::TempDir;

long shutdown_lines(testing::CaptureSink& sink) {
  long n = 0;
  for (const auto& message : sink.messages("portfolio-agent", log::Level::info))
    n += message == "Shutdown signal received";
  return n;
}

// The handler only clears the flag: the lines come from drain(), one per signal, and systemd hears
// "STOPPING=1" once however many signals came.
TEST(StopSignals, EachSignalIsOneLineAndSystemdHearsOfTheStopOnce) {
  TempDir dir;
  const auto socket_path = dir.path() / "notify.sock";
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ScopedEnv notify_socket("NOTIFY_SOCKET", socket_path.string());
  ScopedCapture capture;

  RunFlag flag;
  {
    StopSignals signals(flag);
    ::raise(SIGTERM);
    EXPECT_FALSE(flag);
    EXPECT_EQ(shutdown_lines(capture.sink()), 0);
    ::raise(SIGINT);
    signals.drain();
    EXPECT_EQ(shutdown_lines(capture.sink()), 2);
    signals.drain();
    EXPECT_EQ(shutdown_lines(capture.sink()), 2);
  }

  std::string notified;
  char buffer[256];
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) notified.append(buffer, static_cast<std::size_t>(n)) += '\n';
  ::close(sock);
  EXPECT_EQ(notified, "STOPPING=1\n");
}

// A signal during the service loop's pause ends the pause at once rather than at its next tick.
TEST(StopSignals, WatchEndsThePauseInProgress) {
  ScopedCapture capture;
  net::io_context loop;
  RunFlag flag;
  StopSignals signals(flag);
  net::steady_timer pause(loop, std::chrono::hours(1));
  flag.pause = &pause;
  boost::system::error_code ended;
  bool done = false;
  pause.async_wait([&](boost::system::error_code ec) {
    ended = ec;
    done = true;
    loop.stop();
  });
  net::co_spawn(loop, signals.watch(), net::detached);
  net::post(loop, [] { ::raise(SIGTERM); });
  loop.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done) << "the pause was not ended";
  EXPECT_EQ(ended, net::error::operation_aborted);
  EXPECT_FALSE(flag);
  EXPECT_EQ(shutdown_lines(capture.sink()), 1);
}

// Once the object is gone a stop signal does what it would without the agent's handler.
TEST(StopSignals, TheDefaultActionsComeBackWithTheObject) {
  RunFlag flag;
  { StopSignals signals(flag); }
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

}  // namespace
}  // namespace quorvane::agent

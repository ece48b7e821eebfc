// Shared pieces of the link tests: a test io_context with a loopback agent-link server, short design
// waits through the time scale, and waits on log lines and server state.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/ws/ws_server.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"

namespace quorvane::link::test {

using fakes::WsBehaviour;

using namespace std::chrono_literals;

// Keep-alive out of the way and opening generous, whatever the time scale.
inline LinkTimings quiet_timings() {
  LinkTimings t;
  t.ping_interval = std::chrono::hours(1000);
  t.pong_timeout = std::chrono::hours(1000);
  t.open_timeout = std::chrono::hours(1000);
  t.close_timeout = std::chrono::hours(1000);
  t.write_timeout = std::chrono::hours(1000);
  return t;
}

// Polls `condition` on the loop (the client and the server both live on it) until it holds or the
// real-time limit passes.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> condition,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await async::sleep_exactly(std::chrono::milliseconds(2));
  }
  co_return true;
}

class LinkTest : public ::testing::Test {
 protected:
  // Back-off waits of 5..60 s become 5..60 ms.
  void SetUp() override { async::set_time_scale(0.001); }
  void TearDown() override { async::set_time_scale(1.0); }

  std::vector<std::string> lines_of(const std::string& logger) { return capture->messages(logger); }
  std::vector<std::string> link_lines() { return lines_of("shared.ws_client"); }
  std::size_t count_lines_starting(const std::string& prefix) {
    const auto lines = link_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return quorvane::testing::run(io, std::move(task), deadline);
  }

  testing::ScopedCapture capture{log::Level::debug};
  boost::asio::io_context io;
  fakes::WsServer server{io.get_executor()};
};

inline std::vector<Json> parsed(const std::vector<std::string>& texts) {
  std::vector<Json> out;
  for (const auto& t : texts) out.push_back(json::parse(t));
  return out;
}

}  // namespace quorvane::link::test

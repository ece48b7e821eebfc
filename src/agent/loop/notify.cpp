/*
 * Service state goes to systemd through sd_notify. Status text from the service loop and from the
 * link meets in show(), which drops repeats; the loop's text is also kept apart, so that link_up()
 * can bring it back after link_down() has replaced it. Both texts are statics without a lock, so
 * status calls must not overlap across threads.
 */
#include "agent/loop/notify.hpp"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace net = boost::asio;

namespace quorvane::agent::notify {
namespace {

using Clock = std::chrono::steady_clock;

bool enabled() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket && *socket;
}

void send(const std::string& message) {
  // The 0 leaves NOTIFY_SOCKET in the environment; unsetting it would silence every later call.
  if (enabled()) ::sd_notify(0, message.c_str());
}

std::string& last_status() {
  static std::string text;
  return text;
}

// What the service loop said last; the link's state only stands in for it while the link is down.
std::string& loop_status() {
  static std::string text;
  return text;
}

void show(const std::string& text) {
  if (text == last_status()) return;
  last_status() = text;
  send("STATUS=" + text);
}

}  // namespace

void ready() { send("READY=1"); }

void status(const std::string& text) {
  if (!enabled()) return;
  loop_status() = text;
  show(text);
}

void link_down(std::chrono::seconds reconnect_in) {
  if (enabled()) show(fmt::format("link down, reconnecting in {} s", reconnect_in.count()));
}

void link_up() {
  // Before the loop's first status there is nothing to restore, and the link-down text stays.
  if (enabled() && !loop_status().empty()) show(loop_status());
}

void stopping() {
  static std::atomic<bool> sent{false};
  if (!sent.exchange(true)) send("STOPPING=1");
}

std::optional<std::chrono::microseconds> watchdog_interval() {
  if (!enabled()) return std::nullopt;
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

void watchdog() {
  static const auto interval = watchdog_interval();
  static Clock::time_point last{};
  if (!interval) return;
  const auto now = Clock::now();
  // A zero `last` means no ping yet, so the first call sends; with a 20 s interval, calls within 5
  // s of a ping are dropped.
  if (last != Clock::time_point{} && now - last < *interval / 4) return;
  last = now;
  send("WATCHDOG=1");
}

net::awaitable<void> watchdog_loop() {
  const auto interval = watchdog_interval();
  if (!interval) co_return;
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    watchdog();
    // Set after the ping, so the next one is not dropped as too early.
    timer.expires_after(*interval / 4);
    co_await timer.async_wait(net::use_awaitable);
  }
}

}  // namespace quorvane::agent::notify

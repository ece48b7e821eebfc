// systemd service notifications (Type=notify): readiness, a one-line status, the stop, and watchdog
// pings. Every call does nothing when NOTIFY_SOCKET is unset, and never fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorvane::agent::notify {

void ready();
// "STATUS=" with `text`; a repeat of the last text is not sent again.
void status(const std::string& text);
// The link's state, as its client reports it: "link down, reconnecting in 60 s" while it waits to
// reconnect, the loop's own status again once it is connected.
void link_down(std::chrono::seconds reconnect_in);
void link_up();

// Sent once, on the first stop signal.
void stopping();

// The watchdog interval systemd asks for (WATCHDOG_USEC), if any.
std::optional<std::chrono::microseconds> watchdog_interval();
// A "WATCHDOG=1" ping, at most once per quarter interval: cheap to call from any wait.
void watchdog();
// Pings every quarter interval while the event loop runs; returns at once without a watchdog.
boost::asio::awaitable<void> watchdog_loop();

}  // namespace quorvane::agent::notify

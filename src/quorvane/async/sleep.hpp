// Cooperative sleeps on the current executor, and the process-wide time scale that lets tests and
// the local stand-in stack shorten the design's long waits (60 s back-offs, 1 h sleeps) without
// changing any code path. The scale is 1 in production.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quorvane::async {

using Duration = std::chrono::steady_clock::duration;

// Factor applied to every design wait; read once from QUORVANE_TIME_SCALE (a positive number,
// default 1) unless set_time_scale was called first.
double time_scale();
void set_time_scale(double scale);

// `d` multiplied by the time scale.
Duration scaled(Duration d);

// Sleeps for `d` scaled by the time scale; cancellation ends the sleep with an error.
boost::asio::awaitable<void> sleep_for(Duration d);

// Sleeps for exactly `d`, ignoring the time scale.
boost::asio::awaitable<void> sleep_exactly(Duration d);

}  // namespace quorvane::async

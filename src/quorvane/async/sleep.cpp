/*
 * Holds one process-wide time scale and suspends coroutines on a timer of their own executor.
 * sleep_for passes its wait through scaled, which reads the current scale, and leaves the waiting
 * to sleep_exactly.
 */
#include "quorvane/async/sleep.hpp"

#include <atomic>
#include <cstdlib>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;

namespace quorvane::async {
namespace {

double from_environment() {
  const char* raw = std::getenv("QUORVANE_TIME_SCALE");
  if (!raw || !*raw) return 1.0;
  try {
    std::size_t used = 0;
    const double v = std::stod(raw, &used);
    // The whole text must be a number: 0.5x stops at used = 3 of 4 and gives 1, as do zero,
    // negative values and NaN.
    return used == std::string(raw).size() && v > 0 ? v : 1.0;
  } catch (...) {
    return 1.0;
  }
}

std::atomic<double>& scale_storage() {
  static std::atomic<double> scale{from_environment()};
  return scale;
}

}  // namespace

double time_scale() { return scale_storage().load(); }

void set_time_scale(double scale) { scale_storage() = scale > 0 ? scale : 1.0; }

Duration scaled(Duration d) {
  const double s = time_scale();
  // A scale of 1 skips the trip through double, which could round a long duration. At 0.01 a wait
  // of 60 s becomes 600 ms.
  if (s == 1.0) return d;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
      static_cast<double>(d.count()) * s));
}

net::awaitable<void> sleep_exactly(Duration d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(net::use_awaitable);
}

net::awaitable<void> sleep_for(Duration d) { co_await sleep_exactly(scaled(d)); }

}  // namespace quorvane::async

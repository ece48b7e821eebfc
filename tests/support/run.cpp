/*
 * Runs handlers in slices of at most 50 ms, checking flag and deadline between them.
 */
#include "support/run.hpp"

namespace quorvane::testing {

void run_until(boost::asio::io_context& io, const bool& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  io.restart();
  while (!done) {
    if (std::chrono::steady_clock::now() >= until) throw DeadlineExceeded();
    // A context that runs out of work stays stopped until restarted.
    if (io.run_one_for(std::chrono::milliseconds(50)) == 0 && io.stopped()) io.restart();
  }
}

}  // namespace quorvane::testing

/*
 * Scales a step's time-out while keeping a minimum.
 */
#include "agent/isolation/child_step.hpp"

#include <algorithm>
#include <chrono>

#include "quorvane/async/sleep.hpp"

namespace quorvane::agent {

// A design of 60 s at scale 0.1 gives max(6 s, 10 s) = 10 s.
process::Duration child_timeout(process::Duration design) {
  const process::Duration floor = std::chrono::seconds(10);
  return std::max(async::scaled(design), std::min(design, floor));
}

}  // namespace quorvane::agent

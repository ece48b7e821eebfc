#include "agent/isolation/child_step.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "quorvane/async/sleep.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// Child time-outs follow the time scale the stand-in stack and the tests shorten every wait with, but a
// real git still gets 10 s; short time-outs stay as they are, and at scale 1 nothing changes.
TEST(ChildTimeout, FollowsTheTimeScaleDownToTenSeconds) {
  struct Case {
    double scale;
    process::Duration design, expected;
  };
  const Case cases[] = {
      {1.0, 1200s, 1200s}, {1.0, 120s, 120s}, {1.0, 300ms, 300ms}, {0.01, 1200s, 12s},
      {0.01, 120s, 10s},   {0.01, 3s, 3s},    {0.5, 120s, 60s},    {2.0, 120s, 240s},
  };
  const double before = async::time_scale();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    async::set_time_scale(c.scale);
    EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(child_timeout(c.design)), c.expected);
  }
  async::set_time_scale(before);
}

}  // namespace
}  // namespace quorvane::agent

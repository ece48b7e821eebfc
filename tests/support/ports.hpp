// Loopback ports for tests of peers that cannot be reached.
#pragma once

namespace quorvane::testing {

// A loopback port that was just free: nothing listens there.
int closed_port();

}  // namespace quorvane::testing

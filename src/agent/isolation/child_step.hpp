// The time-out rule every child step of the agent follows (claude, the project's tests, git, gh).
#pragma once

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

// The time-out a child step really gets: its design time-out scaled by the time scale like every
// other wait, but never below 10 s (or the design time-out, when shorter), since a real git on a busy
// machine still needs its moment. At scale 1 it is the design time-out itself.
process::Duration child_timeout(process::Duration design);

}  // namespace quorvane::agent

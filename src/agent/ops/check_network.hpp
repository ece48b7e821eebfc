// The --check line of a build's network: its own namespace, where its traffic may go, and that the
// model is reached through the agent.
#pragma once

#include "agent/isolation/sandbox.hpp"
#include "agent/ops/check.hpp"

namespace quorvane::agent {

// From the sandbox the check chose and probed (the probe ran in a network namespace of its own, behind
// the relay) and the build_egress settings.
CheckResult check_build_network(const SandboxChoice& sandbox);

}  // namespace quorvane::agent

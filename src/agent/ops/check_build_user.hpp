// --check's line for the user a root agent's builds run as.
#pragma once

#include <optional>
#include <string>

#include "agent/ops/check.hpp"

namespace quorvane::agent {

// For an agent running as root with the sandbox on: ok with the build user's name and ids, or FAIL with
// the `useradd` line that creates it (builds do not start without it). Nothing for any other agent.
std::optional<CheckResult> check_build_user(bool root, const std::string& build_sandbox);

}  // namespace quorvane::agent

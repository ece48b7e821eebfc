// What --check demands of the values the service cannot run without: a required key that is set and
// not empty, a key with nothing in it that a header could not carry, and addresses of the right scheme.
// A value that breaks a rule fails its own settings line, so the pre-flight never says "ready" for a
// start that is bound to be refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/ops/check.hpp"

namespace quorvane::agent {

// The FAIL line for `name` (an agent variable, or the setting ws_url) with `value` (none: unset), or
// nothing when the value will do.
std::optional<CheckResult> setting_problem(std::string_view name, const std::optional<std::string>& value);

}  // namespace quorvane::agent

// A snapshot of environment variables as name/value pairs in their original order, so that settings can
// be resolved from the real process environment or from one a test or a command builds.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane::config {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The variables of this process, in the order the C library keeps them.
Environment process_environment();

}  // namespace quorvane::config

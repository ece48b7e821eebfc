// Variables that tests and the stand-in stack use to bend the library's behaviour (shorter waits, a
// local marketplace, knobs of a stand-in coding tool). Production honours them too, so a process says so once when it starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::config {

inline constexpr std::string_view TEST_HOOKS[] = {"QUORVANE_TIME_SCALE", "QUORVANE_FREELANCER_API_ROOT",
                                                  "QUORVANE_CODING_TOOL_ENV"};

// The hooks set (and not empty) in the environment, with their values as they may be shown.
std::vector<std::pair<std::string, std::string>> test_hooks_in_use();

// One WARNING on `logger` naming every hook in use and its value; nothing when none is set.
void warn_test_hooks(std::string_view logger);

}  // namespace quorvane::config

// The outgoing messages of the agent link: five keys in a fixed order and an exact UTC time stamp.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"

namespace quorvane::link {

// UTC ISO 8601 with "+00:00": 2025-03-01T14:05:09.042317+00:00, the fraction left out when it is
// exactly zero (the time is taken to whole microseconds).
std::string format_timestamp(std::chrono::system_clock::time_point time);

// {"type", "component", "instance_id", "data", "timestamp"} in that order.
Json build_envelope(std::string_view type, std::string_view component, std::string_view instance_id, Json data,
                    std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

// `data` of a "status" message: status, then task and detail only when given and not empty.
Json status_data(std::string_view status, std::string_view task, const Json& detail);

// `data` of a "log" message: level, message, then extra only when given and not empty.
Json log_data(std::string_view level, std::string_view message, const Json& extra);

}  // namespace quorvane::link

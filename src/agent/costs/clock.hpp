// The agent's UTC clock, which the ledger stamps its lines with and the daily budget counts days by.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quorvane::agent {

// The system clock, unless QUORVANE_CLOCK_START (a UTC time, "YYYY-MM-DDTHH:MM:SSZ") is set, in which
// case it starts there when first read and runs at the pace of the time scale, so that a test can
// live through midnight in seconds.
std::chrono::system_clock::time_point utc_now();
// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SSZ" of a time.
std::string utc_day(std::chrono::system_clock::time_point t);
std::string utc_timestamp(std::chrono::system_clock::time_point t);
// The next 00:00 UTC after `t`.
std::chrono::system_clock::time_point next_utc_midnight(std::chrono::system_clock::time_point t);
// Parses "YYYY-MM-DDTHH:MM:SSZ"; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(const std::string& text);

}  // namespace quorvane::agent

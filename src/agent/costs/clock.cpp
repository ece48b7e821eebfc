/*
 * Supplies the current time in UTC, which a test can shift and speed up, and converts times to and
 * from the text form the ledger uses. Formatting goes through one helper that splits a time into
 * calendar fields, and parsing reverses it, also as UTC, so the local time zone plays no part.
 */
#include "agent/costs/clock.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "quorvane/async/sleep.hpp"

namespace quorvane::agent {
namespace {

using Clock = std::chrono::system_clock;

std::tm utc_fields(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm fields{};
  ::gmtime_r(&secs, &fields);
  return fields;
}

}  // namespace

std::optional<Clock::time_point> parse_utc_timestamp(const std::string& text) {
  std::tm fields{};
  char zone = 0;
  int consumed = 0;
  // %n is not counted among the seven conversions; it stores how many characters were read, and
  // comparing that with the length rejects trailing text.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &zone, &consumed) != 7 ||
      zone != 'Z' || static_cast<std::size_t>(consumed) != text.size())
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0.
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const std::time_t secs = ::timegm(&fields);
  if (secs == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(secs);
}

Clock::time_point utc_now() {
  // Set once, at the first call, so the variable is read a single time. An unset, empty or
  // malformed value leaves the first member empty and selects the system clock.
  static const auto start = [] {
    const char* raw = std::getenv("QUORVANE_CLOCK_START");
    std::optional<Clock::time_point> at;
    if (raw && *raw) at = parse_utc_timestamp(raw);
    return std::make_pair(at, std::chrono::steady_clock::now());
  }();
  if (!start.first) return Clock::now();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start.second;
  // With a time scale of 0.01, one real second moves this clock on by 100 seconds.
  return *start.first + std::chrono::duration_cast<Clock::duration>(elapsed / async::time_scale());
}

std::string utc_day(Clock::time_point t) {
  const std::tm f = utc_fields(t);
  return fmt::format("{:04}-{:02}-{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday);
}

std::string utc_timestamp(Clock::time_point t) {
  const std::tm f = utc_fields(t);
  return fmt::format("{}T{:02}:{:02}:{:02}Z", utc_day(t), f.tm_hour, f.tm_min, f.tm_sec);
}

// Rounds down to the day and adds one, so a time exactly at midnight gives the midnight 24 hours
// later, not itself.
Clock::time_point next_utc_midnight(Clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  return Clock::time_point(day + std::chrono::days(1));
}

}  // namespace quorvane::agent

/*
 * Checks the text of timestamps, status and log data, and the full envelope by comparing whole
 * strings, so a change in key order, spacing or omitted fields fails. Both tests walk a table of
 * cases, and times are fixed values passed in, so no result depends on the current clock.
 */
#include "quorvane/link/envelope.hpp"

#include <gtest/gtest.h>

namespace quorvane::link {
namespace {

using namespace std::chrono;

TEST(Envelope, TimestampsAreUtcWithMicrosecondsUnlessZero) {
  struct Case {
    system_clock::time_point time;
    std::string expected;
  };
  // Whole seconds, so each row's fraction comes only from what it adds: 42317 microseconds must be
  // padded to .042317, while a zero fraction drops the point and digits altogether.
  const auto base = sys_days{year{2025} / March / 1} + hours(14) + minutes(5) + seconds(9);
  const std::vector<Case> cases = {
      {base + microseconds(42317), "2025-03-01T14:05:09.042317+00:00"},
      {base, "2025-03-01T14:05:09+00:00"},
      {base + nanoseconds(999), "2025-03-01T14:05:09+00:00"},  // below a microsecond counts as zero
      {base + microseconds(1), "2025-03-01T14:05:09.000001+00:00"},
      {sys_days{year{1999} / December / 31} + hours(23) + minutes(59) + seconds(59) + microseconds(999999),
       "1999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.expected);
}

TEST(Envelope, DataKeepsItsOrderAndLeavesOutEmptyParts) {
  struct Case {
    std::string name;
    Json data;
    std::string expected;
  };
  // An empty task and a null or empty detail or extra leave their keys out. Keys inside detail
  // stay as inserted, b before a, not sorted.
  const std::vector<Case> cases = {
      {"status alone", status_data("idle", "", Json::object()), R"({"status": "idle"})"},
      {"status, no detail", status_data("busy", "portfolio_build", nullptr), R"({"status": "busy", "task": "portfolio_build"})"},
      {"status with detail", status_data("busy", "", Json::parse(R"({"b": 1, "a": 2})")),
       R"({"status": "busy", "detail": {"b": 1, "a": 2}})"},
      {"status unchanged", status_data(" Busy ", "", nullptr), R"({"status": " Busy "})"},
      {"log alone", log_data("info", "hi", Json::object()), R"({"level": "info", "message": "hi"})"},
      {"log with extra", log_data("error", "x", Json::parse(R"({"traceback": "t"})")),
       R"({"level": "error", "message": "x", "extra": {"traceback": "t"}})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since EXPECT_EQ lets the loop continue.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump_compact(c.data), c.expected);
  }
  // Unlike an empty detail, empty envelope data is still written, as {}.
  const auto time = sys_days{year{2025} / March / 1};
  EXPECT_EQ(json::dump_compact(build_envelope("heartbeat", "c", "c-h", Json::object(), time)),
            R"({"type": "heartbeat", "component": "c", "instance_id": "c-h", "data": {}, "timestamp": "2025-03-01T00:00:00+00:00"})");
}

}  // namespace
}  // namespace quorvane::link

#include "agent/costs/clock.hpp"

#include <gtest/gtest.h>

namespace quorvane::agent {
namespace {

TEST(BudgetClock, UtcDaysAndMidnight) {
  const auto t = parse_utc_timestamp("2026-12-31T23:59:30Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(utc_day(*t), "2026-12-31");
  EXPECT_EQ(utc_timestamp(*t), "2026-12-31T23:59:30Z");
  EXPECT_EQ(utc_timestamp(next_utc_midnight(*t)), "2027-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(next_utc_midnight(*parse_utc_timestamp("2026-12-15T00:00:00Z"))), "2026-12-16T00:00:00Z");
  for (const char* bad : {"", "2026-12-15", "2026-12-15T10:00:00", "2026-12-15T10:00:00+01:00", "2026-12-15T10:00:00Zx"})
    EXPECT_FALSE(parse_utc_timestamp(bad)) << bad;
}

}  // namespace
}  // namespace quorvane::agent

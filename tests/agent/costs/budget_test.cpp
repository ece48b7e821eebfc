// The daily budget against the ledger, on the agent's clock.
#include "agent/costs/budget.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Set before main, so before the clock is first read: it starts at noon UTC, and a test that reads it
// twice never sees two days, whenever it runs.
const ScopedEnv clock_start{"QUORVANE_CLOCK_START", "2026-12-15T12:00:00Z"};

LedgerEntry entry(std::string time, std::string skill, double cost) {
  LedgerEntry e;
  e.time = std::move(time);
  e.skill = std::move(skill);
  e.usage.cost_usd = cost;
  return e;
}

TEST(BudgetClock, DailyBudgetPausesUntilMidnight) {
  TempDir dir;
  const fs::path ledger = dir / "ledger.jsonl";
  const std::string today = utc_day(utc_now());
  ASSERT_EQ(today, "2026-12-15");
  const std::optional<double> daily = 1.0, none;
  EXPECT_FALSE(daily_budget_pause(daily, ledger));
  append_ledger(ledger, entry("2000-01-01T00:00:00Z", "Go", 5.0));  // another day
  append_ledger(ledger, entry(today + "T00:00:01Z", "Go", 0.6));
  EXPECT_FALSE(daily_budget_pause(daily, ledger));
  append_ledger(ledger, entry(today + "T00:00:02Z", "Rust", 0.4));
  const auto until = daily_budget_pause(daily, ledger);
  ASSERT_TRUE(until);
  EXPECT_EQ(utc_timestamp(*until), utc_timestamp(next_utc_midnight(utc_now())));
  EXPECT_FALSE(daily_budget_pause(none, ledger));
}

}  // namespace
}  // namespace quorvane::agent

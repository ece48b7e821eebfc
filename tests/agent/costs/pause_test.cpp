#include "agent/costs/pause.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The agent's clock starts at a fixed morning before anything reads it: no case spans a UTC midnight.
const bool kClockFixed = [] { return ::setenv("QUORVANE_CLOCK_START", "2026-12-15T10:00:00Z", 1) == 0; }();

std::chrono::system_clock::time_point at(const char* text) { return *parse_utc_timestamp(text); }

TEST(BuildPauses, AZeroPerRunBudgetPausesForAnHour) {
  struct Case {
    const char* name;
    std::optional<double> budget;
    std::optional<std::string> cap;  // none: no pause
  };
  const Case cases[] = {
      {"no budget", std::nullopt, std::nullopt},
      {"a budget", 0.5, std::nullopt},
      {"zero", 0.0, "$0.00"},
      {"negative", -2.0, "$0.00"},
  };
  const auto now = at("2026-12-15T10:00:00Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pause = zero_budget_pause(c.budget, now);
    ASSERT_EQ(pause.has_value(), c.cap.has_value());
    if (!pause) continue;
    EXPECT_EQ(utc_timestamp(pause->until), "2026-12-15T11:00:00Z");
    EXPECT_EQ(pause->reason, "Per-run budget is " + *c.cap + " (build_budget_usd): no coding run starts");
    EXPECT_EQ(pause->status, "paused: build_budget_usd is " + *c.cap + ", no coding run starts");
    EXPECT_EQ(pause->resumed, "Per-run budget: coding runs may start again");
  }
}

TEST(BuildPauses, TheDailyBudgetPausesUntilMidnightWithTheDaysSpend) {
  ASSERT_TRUE(kClockFixed);
  struct Case {
    const char* name;
    std::optional<double> daily;
    std::vector<double> spent_today;
    std::optional<std::string> reason;  // none: no pause
  };
  const Case cases[] = {
      {"no daily budget", std::nullopt, {9.0}, std::nullopt},
      {"below the budget", 1.0, {0.4, 0.5}, std::nullopt},
      {"reached", 1.0, {0.4, 0.6},
       "Daily budget reached: $1.00 spent today (UTC) of $1.00 (daily_budget_usd); no new build starts until 00:00 UTC"},
      {"past it", 0.5, {0.25, 0.5},
       "Daily budget reached: $0.75 spent today (UTC) of $0.50 (daily_budget_usd); no new build starts until 00:00 UTC"},
  };
  const std::string today = utc_day(utc_now());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ledger = dir / "ledger.jsonl";
    LedgerEntry yesterday;
    yesterday.time = "2000-01-01T00:00:00Z";
    yesterday.usage.cost_usd = 50.0;
    append_ledger(ledger, yesterday);
    for (const double cost : c.spent_today) {
      LedgerEntry e;
      e.time = today + "T09:00:00Z";
      e.usage.cost_usd = cost;
      append_ledger(ledger, e);
    }
    const auto pause = daily_budget_build_pause(c.daily, ledger);
    ASSERT_EQ(pause.has_value(), c.reason.has_value());
    if (!pause) continue;
    EXPECT_EQ(pause->reason, *c.reason);
    EXPECT_EQ(utc_timestamp(pause->until), utc_timestamp(next_utc_midnight(utc_now())));
    EXPECT_EQ(pause->status, "paused: daily budget reached, resumes at 00:00 UTC");
    EXPECT_EQ(pause->resumed, "Daily budget: a new UTC day has begun, builds resume");
  }
}

TEST(BuildPauses, AnUnavailableApiPausesWithItsReasonCut) {
  struct Case {
    const char* name;
    std::string why;
    std::string reason;  // as the log line and the record carry it
    std::string shown;   // as the service status carries it
  };
  const Case cases[] = {
      {"short", "Invalid API key", "Invalid API key", "Invalid API key"},
      {"long", std::string(100, 'a') + std::string(150, 'b'), std::string(100, 'a') + std::string(100, 'b'),
       std::string(80, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [pause, record] = api_unavailable_pause(c.why, at("2026-12-15T10:05:42Z"));
    EXPECT_EQ(utc_timestamp(pause.until), "2026-12-15T10:05:42Z");
    EXPECT_EQ(pause.reason, "Builds paused: the coding CLI could not use the model API (" + c.reason +
                                "); the skill stays pending, next try at 10:05 UTC");
    EXPECT_EQ(pause.status, "paused: model API unavailable (" + c.shown + "); next try at 10:05 UTC");
    EXPECT_EQ(pause.resumed, "Model API: trying builds again");
    EXPECT_EQ(record.reason, "the model API is unavailable: " + c.reason);
    EXPECT_EQ(record.until, pause.until);
  }
}

TEST(BuildPauses, TheApiBackOffDoublesToAnHourAndStartsAgain) {
  ApiBackoff backoff;
  std::vector<std::chrono::seconds> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.next());
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{300s, 600s, 1200s, 2400s, 3600s, 3600s}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 300s);
  EXPECT_EQ(backoff.next(), 600s);
}

}  // namespace
}  // namespace quorvane::agent

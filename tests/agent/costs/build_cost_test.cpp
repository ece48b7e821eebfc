#include "agent/costs/build_cost.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using testing::TempDir;

LedgerEntry line(double cost, std::int64_t tokens) {
  LedgerEntry e;
  e.time = "2026-12-15T10:00:00Z";
  e.skill = "Go";
  e.usage.reported = true;
  e.usage.input_tokens = tokens;
  e.usage.output_tokens = 2 * tokens;
  e.usage.cache_read_tokens = 3 * tokens;
  e.usage.cache_creation_tokens = 4 * tokens;
  e.usage.cost_usd = cost;
  return e;
}

TEST(BuildCost, CountsOnlyTheLinesTheBuildAdded) {
  struct Case {
    const char* name;
    std::vector<double> before;  // costs already in the ledger
    std::string torn;            // a cut line an older crash left at its end
    std::vector<double> during;
    double cost;
  };
  const Case cases[] = {
      {"no ledger yet", {}, "", {0.25, 0.5}, 0.75},
      {"earlier builds", {3.0, 4.0}, "", {0.125}, 0.125},
      {"a torn line before", {3.0}, R"({"cost_usd": 9, "inp)", {0.5}, 0.5},
      {"nothing added", {3.0}, "", {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ledger = dir / "ledger.jsonl";
    for (const double cost : c.before) append_ledger(ledger, line(cost, 1000));
    if (!c.torn.empty()) std::ofstream(ledger, std::ios::app) << c.torn;
    const BuildCostMeter meter(ledger);
    for (const double cost : c.during) append_ledger(ledger, line(cost, 10));
    const CostFigures added = meter.added();
    EXPECT_DOUBLE_EQ(added.all_time_usd, c.cost);
    const auto n = static_cast<std::int64_t>(c.during.size());
    EXPECT_EQ(added.input_tokens, 10 * n);
    EXPECT_EQ(added.output_tokens, 20 * n);
    EXPECT_EQ(added.cache_read_tokens, 30 * n);
    EXPECT_EQ(added.cache_creation_tokens, 40 * n);
  }
}

}  // namespace
}  // namespace quorvane::agent

/*
 * Measures a build's cost by remembering the ledger's length at construction and summing the lines
 * after it, so the meter must exist before the build's first line is written.
 */
#include "agent/costs/build_cost.hpp"

#include <system_error>
#include <utility>

namespace quorvane::agent {

BuildCostMeter::BuildCostMeter(std::filesystem::path ledger) : ledger_(std::move(ledger)) {
  std::error_code ec;
  const auto before = std::filesystem::exists(ledger_, ec) ? std::filesystem::file_size(ledger_, ec) : 0;
  offset_ = ec ? 0 : before;
}

CostFigures BuildCostMeter::added() const {
  CostFigures cost;
  // Passing true books each line as today's as well, so today_usd equals all_time_usd here.
  for (const auto& entry : read_ledger(ledger_, offset_)) cost.add(entry, true);
  return cost;
}

}  // namespace quorvane::agent

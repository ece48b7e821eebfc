// What one build cost: the cost ledger's lines written while it ran, summed.
#pragma once

#include <cstdint>
#include <filesystem>

#include "agent/costs/ledger.hpp"

namespace quorvane::agent {

class BuildCostMeter {
 public:
  // Notes where the ledger ends before the build. A ledger that cannot be measured is counted whole.
  explicit BuildCostMeter(std::filesystem::path ledger);

  // Tokens and dollars of every line added since, in all_time_usd and the token counts.
  CostFigures added() const;

 private:
  std::filesystem::path ledger_;
  std::uintmax_t offset_ = 0;
};

}  // namespace quorvane::agent

// What one model call cost: tokens, dollars and time, as the coding tool's result object or the
// Messages API's usage reports them.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvane::agent {

struct ModelUsage {
  bool reported = false;  // false: the call gave no figures (plain-text output, no reply)
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::optional<double> cost_usd;  // absent when neither reported nor priced
  // What the coding CLI said its run cost, kept beside the cost counted from the answers the agent
  // relayed (cost_usd); unset where the CLI's own figure is the cost (a run without the sandbox).
  std::optional<double> reported_cost_usd;
  bool reported_cost_kept = false;  // the CLI's figure is kept beside (null when it gave none)
  std::int64_t duration_ms = 0;
  int num_turns = 0;
};

}  // namespace quorvane::agent

// What a Messages API reply cost. The reply counts tokens but carries no price: the counts are priced
// at the model's list prices.
#pragma once

#include "agent/costs/model_usage.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// List prices in dollars per million tokens.
struct TokenPrices {
  double input = 0;
  double output = 0;
  double cache_write = 0;
  double cache_read = 0;
};

// Claude Sonnet 4's list prices.
inline constexpr TokenPrices SONNET_4_PRICES{3.0, 15.0, 3.75, 0.30};

// The reply's `usage`, priced at `prices`, as one turn; not reported (and unpriced) when the reply has
// no usage object. A count that is missing or not a whole number counts as 0.
ModelUsage messages_usage(const Json& reply, const TokenPrices& prices);

}  // namespace quorvane::agent

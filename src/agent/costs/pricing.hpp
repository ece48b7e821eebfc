// What a Messages API reply cost. The reply counts tokens but carries no price: the counts are priced
// at the model's list prices.
#pragma once

#include <string_view>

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

// The list prices of `model` (a Messages API model name) by its family: Opus (4.5 and later at their
// lower prices), Sonnet, Haiku (3.5, 4.5). A name of no known family is priced as Opus 4, the dearest,
// so that an unknown model never counts as cheap.
TokenPrices prices_for_model(std::string_view model);

// The dollars of `usage`'s tokens at `prices`.
double priced(const ModelUsage& usage, const TokenPrices& prices);

}  // namespace quorvane::agent

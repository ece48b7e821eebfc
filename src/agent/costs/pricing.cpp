/*
 * Turns the token counts of a Messages API reply into dollars. A caller picks prices by model name
 * and passes them in with the reply; the counts are read first and then priced, each kind of token
 * at its own rate. Replies without usage come back marked as not reported and with no cost.
 */
#include "agent/costs/pricing.hpp"

#include <cstdint>
#include <string>

#include "quorvane/text/text.hpp"

namespace quorvane::agent {

ModelUsage messages_usage(const Json& reply, const TokenPrices& prices) {
  ModelUsage u;
  const auto it = reply.is_object() ? reply.find("usage") : reply.end();
  if (!reply.is_object() || it == reply.end() || !it->is_object()) return u;
  const auto count = [&](const char* key) -> std::int64_t {
    const auto v = it->find(key);
    return v != it->end() && v->is_number_integer() ? v->get<std::int64_t>() : 0;
  };
  u.reported = true;
  u.input_tokens = count("input_tokens");
  u.output_tokens = count("output_tokens");
  // The reply's names for the two cache counts differ from the ledger's.
  u.cache_read_tokens = count("cache_read_input_tokens");
  u.cache_creation_tokens = count("cache_creation_input_tokens");
  // Must follow the four counts, which it reads from u.
  u.cost_usd = priced(u, prices);
  u.num_turns = 1;
  return u;
}

double priced(const ModelUsage& u, const TokenPrices& prices) {
  // At 3.0 and 15.0 dollars per million, 1000 input and 200 output tokens give (3000 + 3000) / 1e6
  // = $0.006.
  return (prices.input * static_cast<double>(u.input_tokens) + prices.output * static_cast<double>(u.output_tokens) +
          prices.cache_write * static_cast<double>(u.cache_creation_tokens) +
          prices.cache_read * static_cast<double>(u.cache_read_tokens)) /
         1e6;
}

TokenPrices prices_for_model(std::string_view model) {
  const std::string name = text::ascii_lower(model);
  const auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  if (has("haiku")) {
    // Tested before the older family, because a name such as "claude-3-5-haiku" also contains
    // "-3-" and would get the wrong prices.
    if (has("3-5") || has("3.5")) return {0.80, 4.0, 1.0, 0.08};
    if (has("-3-") || has("3-haiku")) return {0.25, 1.25, 0.30, 0.03};
    return {1.0, 5.0, 1.25, 0.10};
  }
  if (has("sonnet")) return SONNET_4_PRICES;
  if (has("opus") && (has("4-5") || has("4.5") || has("4-6") || has("4-7"))) return {5.0, 25.0, 6.25, 0.50};
  return {15.0, 75.0, 18.75, 1.50};
}

}  // namespace quorvane::agent

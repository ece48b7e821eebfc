#include "agent/costs/pricing.hpp"

#include <cstdint>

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
  u.cache_read_tokens = count("cache_read_input_tokens");
  u.cache_creation_tokens = count("cache_creation_input_tokens");
  u.cost_usd = (prices.input * static_cast<double>(u.input_tokens) + prices.output * static_cast<double>(u.output_tokens) +
                prices.cache_write * static_cast<double>(u.cache_creation_tokens) +
                prices.cache_read * static_cast<double>(u.cache_read_tokens)) /
               1e6;
  u.num_turns = 1;
  return u;
}

}  // namespace quorvane::agent

#include "agent/costs/pricing.hpp"

#include <gtest/gtest.h>

namespace quorvane::agent {
namespace {

TEST(Pricing, AReplysUsageAtListPrices) {
  const Json reply = Json::parse(R"({"id": "msg_1", "content": [],
    "usage": {"input_tokens": 1000, "output_tokens": 500, "cache_creation_input_tokens": 2000,
              "cache_read_input_tokens": 10000}})");
  const ModelUsage u = messages_usage(reply, SONNET_4_PRICES);
  EXPECT_TRUE(u.reported);
  EXPECT_EQ(u.input_tokens, 1000);
  EXPECT_EQ(u.output_tokens, 500);
  EXPECT_EQ(u.cache_creation_tokens, 2000);
  EXPECT_EQ(u.cache_read_tokens, 10000);
  EXPECT_EQ(u.num_turns, 1);
  // 3 + 7.5 + 7.5 + 3 dollars a million tokens' worth.
  ASSERT_TRUE(u.cost_usd);
  EXPECT_DOUBLE_EQ(*u.cost_usd, 0.021);
  // Each price applies to its own count.
  EXPECT_DOUBLE_EQ(*messages_usage(reply, {0, 0, 0, 1e6}).cost_usd, 10000.0);
  EXPECT_DOUBLE_EQ(*messages_usage(reply, {0, 0, 1e6, 0}).cost_usd, 2000.0);
  EXPECT_DOUBLE_EQ(*messages_usage(reply, {0, 1e6, 0, 0}).cost_usd, 500.0);
  EXPECT_DOUBLE_EQ(*messages_usage(reply, {1e6, 0, 0, 0}).cost_usd, 1000.0);
}

TEST(Pricing, WhatIsNotACountCountsAsNothing) {
  struct Case {
    const char* name;
    const char* reply;
    bool reported;
    double cost;
  };
  const Case cases[] = {
      {"no usage", R"({"content": []})", false, 0},
      {"usage not an object", R"({"usage": [1, 2]})", false, 0},
      {"not an object", R"([{"usage": {"input_tokens": 5}}])", false, 0},
      {"empty usage", R"({"usage": {}})", true, 0},
      {"counts of other types", R"({"usage": {"input_tokens": "1000", "output_tokens": 1.5, "cache_read_input_tokens": null}})",
       true, 0},
      {"only output", R"({"usage": {"output_tokens": 1000}})", true, 0.015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModelUsage u = messages_usage(Json::parse(c.reply), SONNET_4_PRICES);
    EXPECT_EQ(u.reported, c.reported);
    EXPECT_EQ(u.cost_usd.has_value(), c.reported);
    EXPECT_DOUBLE_EQ(u.cost_usd.value_or(0), c.cost);
    EXPECT_EQ(u.num_turns, c.reported ? 1 : 0);
  }
}

}  // namespace
}  // namespace quorvane::agent

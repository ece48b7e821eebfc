/*
 * Sets one environment variable to each value in a table and checks whether freelancer_api_root()
 * returns a root or throws std::invalid_argument. A named host needs https, in either letter case,
 * while plain http passes only when the host itself is loopback.
 */
#include "quorvane/freelancer/base_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace quorvane::freelancer {
namespace {

TEST(FreelancerApiRoot, ClearTextOnlyToALoopbackStandIn) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"https://market.example/api", true},
      {"HTTPS://market.example/api", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.9.8.7/api", true},
      {"http://localhost:1/api", true},
      {"http://[::1]:9/api", true},
      {"http://user@127.0.0.1/api", true},
      {"http://market.example/api", false},
      {"http://127.0.0.1.market.example/api", false},
      {"http://128.0.0.1/api", false},
      {"http://127.0.0.256/api", false},
      {"http://127.0.0.1@market.example/api", false},
      {"http://[::2]/api", false},
      {"ftp://127.0.0.1/api", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::ScopedEnv env("QUORVANE_FREELANCER_API_ROOT", c.value);
    if (c.accepted) {
      // Unset and empty both fall back to BASE_URL; other accepted values must come back
      // unchanged.
      const auto expected = c.value && !c.value->empty() ? *c.value : std::string(BASE_URL);
      EXPECT_EQ(freelancer_api_root(), expected);
    } else {
      EXPECT_THROW(freelancer_api_root(), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace quorvane::freelancer

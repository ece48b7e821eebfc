/*
 * Checks how four text settings become one `GateSettings`, by comparing its one-line description
 * and the number of errors it collected.
 */
#include "agent/pipeline/gate_settings.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::agent {
namespace {

// Bad input is never fatal: the field gets a fallback and an entry is added to `errors`, one for
// each bad field.
TEST(GateSettings, ValuesAndTheirSafeFallbacks) {
  struct Case {
    const char* name;
    std::array<std::string, 4> values;  // publish_gate, build_repair_rounds, daily, build
    std::string described;
    std::size_t errors;
  };
  // An unknown gate falls back to "tests", and rounds of -1 or 11 to 2. An empty budget means no
  // limit, but an unreadable or negative one becomes $0.00, not "none", so a typing error cannot
  // lift the limit. Case and surrounding spaces are ignored: "WARN" and " 1 " are accepted.
  const Case cases[] = {
      {"defaults", {"tests", "2", "", ""}, "publish_gate=tests, 2 repair rounds, daily budget none, per-build budget none", 0},
      {"all set", {"WARN", " 1 ", "5", "0.5"}, "publish_gate=warn, 1 repair round, daily budget $5.00 (UTC day), per-build budget $0.50", 0},
      {"off, no rounds", {"off", "0", "", ""}, "publish_gate=off, 0 repair rounds, daily budget none, per-build budget none", 0},
      {"unknown gate", {"maybe", "2", "", ""}, "publish_gate=tests, 2 repair rounds, daily budget none, per-build budget none", 1},
      {"bad rounds", {"tests", "-1", "", ""}, "publish_gate=tests, 2 repair rounds, daily budget none, per-build budget none", 1},
      {"too many rounds", {"tests", "11", "", ""}, "publish_gate=tests, 2 repair rounds, daily budget none, per-build budget none", 1},
      {"bad budgets", {"tests", "2", "five", "-1"}, "publish_gate=tests, 2 repair rounds, daily budget $0.00 (UTC day), per-build budget $0.00", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GateSettings s = parse_gate_settings(c.values[0], c.values[1], c.values[2], c.values[3]);
    EXPECT_EQ(s.describe(), c.described);
    EXPECT_EQ(s.errors.size(), c.errors);
  }
}

}  // namespace
}  // namespace quorvane::agent

// The test gate's settings as the agent reads them: the gate, its repair rounds and the budgets a build
// runs under.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvane::agent {

enum class PublishGate { tests, warn, off };

struct GateSettings {
  PublishGate gate = PublishGate::tests;
  int repair_rounds = 2;
  std::optional<double> daily_budget_usd;  // none: no cap
  std::optional<double> build_budget_usd;  // none: no cap
  // One line per setting that could not be read, with what is used instead.
  std::vector<std::string> errors;

  // "publish_gate=tests, 2 repair rounds, daily budget $5.00, per-build budget none".
  std::string describe() const;
};

// Reads the four settings. A value that cannot be read falls back on the safe side: publish_gate to
// tests, build_repair_rounds to 2, a budget to $0 (no build starts; every claude run is capped at
// nothing), with the reason in `errors`. Rounds are at most 10.
GateSettings parse_gate_settings(const std::string& publish_gate, const std::string& repair_rounds,
                                 const std::string& daily_budget_usd, const std::string& build_budget_usd);

// From the shared settings record.
GateSettings gate_settings();

std::string publish_gate_name(PublishGate gate);

}  // namespace quorvane::agent

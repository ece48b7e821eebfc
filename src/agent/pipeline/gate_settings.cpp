/*
 * Turns four setting texts into one GateSettings without throwing on a malformed value: each text
 * is trimmed, then parsed, and a bad one leaves a fallback in its field and a line in errors. An
 * empty text is no error; it keeps the default gate or round count, or leaves a budget uncapped.
 */
#include "agent/pipeline/gate_settings.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "agent/costs/budget.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

// An amount of dollars; nothing for an empty text, -1 for one that is not an amount.
std::optional<double> money(const std::string& text) {
  const std::string t = text::trim(text);
  if (t.empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    // stod stops at the first character it can't use, so "5 USD" yields 5 with used at 1 of 5 and
    // is refused here. It also accepts "inf" and "nan", hence isfinite. Text with no number, or
    // one out of range, throws and ends at -1 too.
    if (used == t.size() && std::isfinite(v) && v >= 0) return v;
  } catch (const std::exception&) {
  }
  return -1.0;
}

}  // namespace

std::string publish_gate_name(PublishGate gate) {
  switch (gate) {
    case PublishGate::warn:
      return "warn";
    case PublishGate::off:
      return "off";
    case PublishGate::tests:
      break;
  }
  return "tests";
}

GateSettings parse_gate_settings(const std::string& publish_gate, const std::string& repair_rounds,
                                 const std::string& daily_budget_usd, const std::string& build_budget_usd) {
  GateSettings s;
  const std::string gate = text::ascii_lower(text::trim(publish_gate));
  if (gate == "warn") {
    s.gate = PublishGate::warn;
  } else if (gate == "off") {
    s.gate = PublishGate::off;
  } else if (gate != "tests" && !gate.empty()) {
    s.errors.push_back(fmt::format("publish_gate must be tests, warn or off, not '{}': using tests", publish_gate));
  }
  const std::string rounds = text::trim(repair_rounds);
  if (!rounds.empty()) {
    // Two digits at most keep stoi from throwing or overflowing; signs and "007" are refused as
    // well.
    bool good = rounds.size() <= 2 && rounds.find_first_not_of("0123456789") == std::string::npos;
    if (good) s.repair_rounds = std::stoi(rounds);
    if (!good || s.repair_rounds > 10) {
      s.errors.push_back(
          fmt::format("build_repair_rounds must be a whole number from 0 to 10, not '{}': using 2", repair_rounds));
      // Needed because a value such as "11" passes the digit check and is already stored.
      s.repair_rounds = 2;
    }
  }
  const std::pair<const char*, std::pair<const std::string*, std::optional<double>*>> budgets[] = {
      {"daily_budget_usd", {&daily_budget_usd, &s.daily_budget_usd}},
      {"build_budget_usd", {&build_budget_usd, &s.build_budget_usd}},
  };
  for (const auto& [name, slot] : budgets) {
    const auto value = money(*slot.first);
    // An empty optional means no cap and must stay distinct from -1, which becomes a cap of 0.
    if (value && *value < 0) {
      s.errors.push_back(fmt::format("{} must be an amount of dollars, not '{}': using $0", name, *slot.first));
      *slot.second = 0.0;
    } else {
      *slot.second = value;
    }
  }
  return s;
}

GateSettings gate_settings() {
  const auto& s = config::get_settings();
  return parse_gate_settings(s.publish_gate, s.build_repair_rounds, s.daily_budget_usd, s.build_budget_usd);
}

std::string GateSettings::describe() const {
  return fmt::format("publish_gate={}, {} repair round{}, daily budget {}, per-build budget {}", publish_gate_name(gate),
                     repair_rounds, repair_rounds == 1 ? "" : "s",
                     daily_budget_usd ? dollars(*daily_budget_usd) + " (UTC day)" : "none",
                     build_budget_usd ? dollars(*build_budget_usd) : "none");
}

}  // namespace quorvane::agent

// portfolio-agent --check: a pre-flight run that changes nothing (no state written, no directory
// created, no build, no backend record). One line per check with its verdict, and on failure one line
// of what to do. Every peer check has a short time-out and they run side by side, so the whole check
// ends well within 30 seconds whatever the peers do.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "agent/home/paths.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

struct CheckResult {
  enum class Verdict { ok, warn, skip, fail };
  std::string name;  // "settings", "skill.md", "claude", "projects backend", ...
  Verdict verdict = Verdict::ok;
  std::string detail;
  std::string fix;  // what to do, on failure or warning
};

std::string_view verdict_name(CheckResult::Verdict verdict);

// Runs every check in a fixed order.
std::vector<CheckResult> run_checks(const Paths& paths);

// Prints the results (text or JSON); returns 0 when nothing failed, 1 otherwise.
int print_checks(const std::vector<CheckResult>& results, bool json, std::ostream& out);

}  // namespace quorvane::agent

// --check's look at the coding CLI beyond `claude --version`: its version against the tested ones
// (coding-cli-versions.txt, compiled in), and a short contract run: the installed CLI started three
// times, as a build starts it and in the same sandbox, against a stand-in Messages API of the check's
// own on loopback (a reply, a reply costly enough for a budget stop, a refused key), retries off.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "agent/home/paths.hpp"
#include "agent/ops/check.hpp"

namespace quorvane::agent {

// Each contract run ends within this, whatever the CLI does; they run side by side.
inline constexpr std::chrono::seconds CLI_CONTRACT_TIMEOUT{12};

// Whether `a` is older than `b`, both dotted version numbers ("2.1.328"); a part that is not a
// number counts as 0.
bool older_version(std::string_view a, std::string_view b);

// The version line `claude --version` printed ("2.1.351 (Claude Code)") against the tested versions:
// ok for a tested one or one between them, warn for one outside the range or none at all.
CheckResult check_cli_version(std::string_view version_line);

// The three contract runs: ok when each ended as the agent expects (success, budget stop, model API
// unavailable); warn when the CLI runs but a budget stop or a refused key reads otherwise (budgets or
// the pause on an unavailable API would not work); fail when even the plain run did not succeed.
CheckResult check_cli_contract(const Paths& paths);

// Both lines, right after the "claude" line of `results` when that one passed.
void add_coding_cli_checks(const Paths& paths, std::vector<CheckResult>& results);

}  // namespace quorvane::agent

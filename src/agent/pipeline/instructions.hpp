// The modification-instruction pass: fetches the instructions queued on the projects backend and
// applies each one with the `claude` tool in the project's directory, then commits and pushes the
// change and reports the outcome on the project's record.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agent/isolation/coding_tool.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

class PortfolioAPI;

struct InstructionOptions {
  process::Duration tool_timeout = std::chrono::seconds(600);
  // Each of the stage, commit and push steps; a stalled push (an SSH remote that never answers)
  // would otherwise hold the loop for good. A time-out is an error of the guarded block.
  process::Duration git_timeout = std::chrono::seconds(120);
  CodingToolSetup tool;  // the sandbox the tool runs in
  // Where the ledger lies (beside state.json); empty: the runs are not recorded.
  std::filesystem::path state_file;
  std::optional<double> max_budget_usd;  // build_budget_usd, passed as --max-budget-usd
};

// One pass over the pending list. Failures are logged and reported per entry; only
// CodingApiUnavailable escapes (the model API refused the CLI's key or could not be reached), after
// the entry was put back to pending.
// Child processes run synchronously: the event loop waits for each.
boost::asio::awaitable<void> handle_instructions(PortfolioAPI& api, std::filesystem::path projects_dir,
                                                 InstructionOptions options = {});

}  // namespace quorvane::agent

// The coding-agent build: runs the `claude` tool non-interactively in a project's own directory with
// the project spec's build prompt plus the delivery rules, and reports success or failure with a bounded log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/costs/model_usage.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

inline constexpr std::chrono::seconds CLAUDE_BUILD_TIMEOUT{1200};

// True for a name that can stand as one directory under PROJECTS_DIR: not empty, no "/", no NUL,
// neither "." nor "..".
bool is_plain_project_name(std::string_view name);

// The build prompt, two line feeds, then the delivery rules.
std::string full_build_prompt(std::string_view build_prompt);

// (success, log). Creates the directory, runs the tool there and waits for it (blocking the caller).
// Never throws: a missing tool, a time-out or any start failure becomes (false, text).
std::pair<bool, std::string> build_project_with_claude(const std::filesystem::path& project_dir,
                                                       const std::string& build_prompt,
                                                       process::Duration timeout = CLAUDE_BUILD_TIMEOUT);

// The result object `claude --output-format json` prints: the final text, whether it ended in an
// error and why (`subtype`), and what it cost.
struct ClaudeResult {
  std::string result;
  bool is_error = false;
  std::string subtype;
  ModelUsage usage;
};

// The result object when `out` is one (white space around it allowed); nothing for any other text
// (an older tool, a stand-in, a crash), which is then read as plain text.
std::optional<ClaudeResult> parse_claude_result(std::string_view out);

// What a run printed, read through its JSON result object where it is one: the text the logs are cut
// from (the `result` text, or the whole output of a plain-text run), what it cost, and whether the
// per-run budget (`error_max_budget_usd`) stopped it.
struct ToolOutput {
  std::string text;
  ModelUsage usage;  // reported = false for plain-text output
  bool budget_stopped = false;
};
ToolOutput read_tool_output(const std::string& out);

// "--output-format json", then "--max-budget-usd <cap>" when there is a cap.
std::vector<std::string> json_output_args(std::optional<double> max_budget_usd);

struct ClaudeRunOptions {
  CodingToolSetup tool;  // the sandbox it runs in
  process::Duration timeout = CLAUDE_BUILD_TIMEOUT;
  std::optional<double> max_budget_usd;  // passed as --max-budget-usd
};

// One run of the tool and what it cost.
struct ClaudeRun {
  bool success = false;
  std::string log;             // as build_project_with_claude returns it
  ModelUsage usage;            // reported = false for plain-text output
  bool budget_stopped = false; // the per-run budget ended it: a failure
  std::string outcome;         // "ok", "failed", "timed out", "budget", "not found", "not started"
  std::int64_t wall_ms = 0;
};

// Runs the tool with `full_prompt` (the delivery rules already appended) in `project_dir`, which it
// creates. With a JSON result object the log is built from its `result` text instead of the raw output.
ClaudeRun run_claude(const std::filesystem::path& project_dir, const std::string& full_prompt,
                     const ClaudeRunOptions& options = {});

}  // namespace quorvane::agent

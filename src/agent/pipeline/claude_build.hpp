// The coding-agent build: runs the `claude` tool non-interactively in a project's own directory with
// the project spec's build prompt plus the delivery rules, and reports success or failure with a bounded log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/costs/ledger.hpp"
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
// error and why, and what it cost.
struct ClaudeResult {
  std::string result;
  bool is_error = false;
  std::string subtype;
  std::vector<std::string> errors;   // the turn and budget limits say why here
  std::string terminal_reason;       // "completed", "max_turns", "budget_exhausted", "api_error", ...
  std::optional<int> api_error_status;
  std::string api_error;             // "connection_failed", "request_timeout", "request_forbidden", ...
  ModelUsage usage;                  // tokens summed over modelUsage where the result has it

  // Why the run failed, in the CLI's words: its `errors`, else the `result` of an error.
  std::string reason() const;
  // The API refused the key (401, 403), could not be reached, was overloaded (529) or did not answer
  // in time, each after the CLI's own retries: not the project's failure, so builds pause. A prompt
  // that grew too long (400) and other refusals of a request stay the run's failure.
  bool api_unavailable() const;
};

// The result object when `out` is one (white space around it allowed); nothing for any other text
// (an older tool, a crash), which is then read as plain text.
std::optional<ClaudeResult> parse_claude_result(std::string_view out);

// How a run that exited with `exit_code` and printed `result` ended: ok, budget, api_unavailable or
// failed.
RunEnd run_end_of(int exit_code, const ClaudeResult& result);

// The highest cost a run may credibly report: the per-run cap plus one expensive turn, or a fixed
// ceiling without a cap. Code in the sandbox can write a result of its own to the CLI's output.
double plausible_run_cost(std::optional<double> max_budget_usd);

// Where a coding run is counted in the cost ledger.
struct RunLedger {
  std::filesystem::path state_file;  // the ledger lies beside it; empty: the run is not counted
  std::string skill;
  std::string project;
  CostStage stage = CostStage::build;
};

struct CodingRunOptions {
  CodingToolSetup tool;  // the sandbox it runs in
  process::Duration timeout = CLAUDE_BUILD_TIMEOUT;
  std::optional<double> max_budget_usd;  // passed as --max-budget-usd; 0 or less: the run never starts
  int max_turns = 50;
  RunLedger ledger;  // every run, started or not, is one line: its usage, wall time and how it ended
};

struct CodingRun {
  RunEnd end = RunEnd::failed;
  int exit_code = 0;   // negative: the signal that ended the CLI
  std::string text;    // the result's text, or the plain output when there was no result object
  std::string reason;  // why it did not succeed, one line; empty on success
  std::string start_error;  // not_started, not_found, timed_out, or failed by a bound: the words of whoever ended it
  std::string err;     // what the CLI wrote on standard error
  ModelUsage usage;    // reported = false when no result can be trusted
  std::int64_t wall_ms = 0;
  bool result_object = false;  // the CLI printed a result object (its reason is its own words)
};

// The argument vector after "claude": the prompt comes after "--", so that one starting with "-" is
// never read as an option.
std::vector<std::string> coding_cli_args(const std::string& prompt, int max_turns, std::optional<double> max_budget_usd);

// Runs the CLI once with `prompt` in `dir`, reads how it ended and counts it in the ledger. Never
// throws; the caller logs.
CodingRun run_coding_cli(const std::filesystem::path& dir, const std::string& prompt, const CodingRunOptions& options);

// "the <kind> budget of $X (build_budget_usd) was reached after $Y": a budget stop, with the spend when known.
std::string budget_stop_words(std::string_view kind, std::optional<double> max_budget_usd, const ModelUsage& usage);

// Why a run that ended on its budget stopped: budget_stop_words when the CLI ran, its own reason when
// a cap of 0 kept it from starting.
std::string budget_stop_text(std::string_view kind, const CodingRun& run, const CodingRunOptions& options);

using ClaudeRunOptions = CodingRunOptions;

// A run found the model API refusing the key or out of reach: the skill is not to blame. Whoever
// started the build pauses builds and tries again later.
class CodingApiUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One build or repair run of the tool and what it cost.
struct ClaudeRun {
  bool success = false;
  std::string log;             // as build_project_with_claude returns it
  ModelUsage usage;            // reported = false for plain-text output
  bool budget_stopped = false; // the per-run budget ended it: a failure
  bool api_unavailable = false;  // not the project's failure: the skill waits for the API
  std::string reason;          // why it failed, one line
  RunEnd end = RunEnd::failed;
  std::int64_t wall_ms = 0;
};

// Runs the tool with `full_prompt` (the delivery rules already appended) in `project_dir`, which it
// creates, and counts it in the ledger. With a JSON result object the log is built from its `result`
// text instead of the raw output.
ClaudeRun run_claude(const std::filesystem::path& project_dir, const std::string& full_prompt,
                     const ClaudeRunOptions& options = {});

}  // namespace quorvane::agent

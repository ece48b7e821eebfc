/*
 * Runs the coding CLI in a project directory and turns its exit status, printed JSON and metered
 * usage into one result. run_claude makes the directory and calls run_coding_cli, which hands the
 * work to run_once and then books the run in the cost ledger. run_once reads the output with
 * parse_claude_result and settles how the run ended; run_claude builds the log from that ending.
 * The cost is the gate's tally when requests passed through it, otherwise the CLI's own figure
 * held under a ceiling.
 */
#include "agent/pipeline/claude_build.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "agent/costs/budget.hpp"
#include "agent/home/paths.hpp"
#include "agent/isolation/child_step.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get(COMPONENT); }

constexpr std::string_view kDeliveryRules =
    "Important:\n"
    "- Create all files in the current directory\n"
    "- Include a README.md with setup instructions and a screenshot description\n"
    "- If it's a web app, include a simple index.html or templates\n"
    "- Install dependencies and verify the project builds/runs\n"
    "- Keep it simple and self-contained \u2014 no external API keys needed\n"
    "- Add a .gitignore appropriate for the tech stack\n"
    "- Run any tests or verification before finishing";

}  // namespace

// The name is joined to the projects directory, so a slash or ".." could lead out of it, and a NUL
// would cut the path short in a system call. "a-skill" passes, "../a" does not.
bool is_plain_project_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string full_build_prompt(std::string_view build_prompt) {
  std::string prompt(build_prompt);
  prompt += "\n\n";
  prompt += kDeliveryRules;
  return prompt;
}

// Listed errors win and are joined, so "a" and "b" give "a; b". The result text is used only for
// an error that lists none. Empty means the CLI gave no reason, and run_once then looks for
// another.
std::string ClaudeResult::reason() const {
  std::string out;
  for (const auto& e : errors) out += (out.empty() ? "" : "; ") + e;
  if (out.empty() && is_error) out = text::trim(result);
  return text::first_chars(out, 500);
}

// Separates an unreachable or refusing API from a project that failed. Without is_error nothing
// else is looked at, and a status such as 500 with no matching api_error remains an ordinary
// failure.
bool ClaudeResult::api_unavailable() const {
  if (!is_error) return false;
  if (api_error_status == 401 || api_error_status == 403 || api_error_status == 529) return true;
  if (api_error == "connection_failed" || api_error == "request_timeout" || api_error == "request_forbidden")
    return true;
  // CLIs before 2.1.351 name a request that timed out only in their text.
  return terminal_reason == "api_error" && !api_error_status && api_error.empty() &&
         result.starts_with("Request timed out");
}

// Returns nothing unless the output is one JSON object with a string subtype and a boolean
// is_error. Any text printed ahead of the brace is enough to refuse it, and run_once then counts
// the run as failed even at exit 0.
std::optional<ClaudeResult> parse_claude_result(std::string_view out) {
  const std::string trimmed = text::trim(out);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  Json j;
  try {
    j = json::parse(trimmed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto subtype = j.find("subtype");
  const auto is_error = j.find("is_error");
  if (!j.is_object() || subtype == j.end() || !subtype->is_string() || is_error == j.end() || !is_error->is_boolean())
    return std::nullopt;
  ClaudeResult r;
  r.subtype = subtype->get<std::string>();
  r.is_error = is_error->get<bool>();
  // A missing field and one of another type both read as empty, so an odd reply cannot make the
  // parse throw.
  const auto text_of = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.result = text_of("result");
  r.terminal_reason = text_of("terminal_reason");
  r.api_error = text_of("api_error");
  if (const auto it = j.find("errors"); it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) r.errors.push_back(e.get<std::string>());
  if (const auto it = j.find("api_error_status"); it != j.end() && it->is_number_integer())
    r.api_error_status = it->get<int>();
  // The bounds come before the cast because converting a double outside the integer's range is
  // undefined. 12.7 becomes 12; a negative, NaN or 1e15 becomes 0.
  const auto count = [](const Json& object, const char* key) -> std::int64_t {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return std::isfinite(v) && v > 0 && v < 1e15 ? static_cast<std::int64_t>(v) : 0;
  };
  // Set for every accepted object, even one without token counts: budget_stop_text uses it to tell
  // a run that happened from one that never started.
  r.usage.reported = true;
  // After a budget stop `usage` may be all zero or a turn short; modelUsage holds the whole run.
  const auto models = j.find("modelUsage");
  if (models != j.end() && models->is_object() && !models->empty()) {
    // Summed over the models: 1000 input tokens on one and 200 on another give 1200. The top-level
    // usage is then ignored, so nothing is counted twice.
    for (const auto& [model, m] : models->items()) {
      if (!m.is_object()) continue;
      r.usage.input_tokens += count(m, "inputTokens");
      r.usage.output_tokens += count(m, "outputTokens");
      r.usage.cache_read_tokens += count(m, "cacheReadInputTokens");
      r.usage.cache_creation_tokens += count(m, "cacheCreationInputTokens");
    }
  } else if (const auto it = j.find("usage"); it != j.end() && it->is_object()) {
    r.usage.input_tokens = count(*it, "input_tokens");
    r.usage.output_tokens = count(*it, "output_tokens");
    r.usage.cache_read_tokens = count(*it, "cache_read_input_tokens");
    r.usage.cache_creation_tokens = count(*it, "cache_creation_input_tokens");
  }
  // Taken as printed, even when negative or huge; run_once bounds it or sets it beside the metered
  // count.
  if (const auto it = j.find("total_cost_usd"); it != j.end() && it->is_number()) r.usage.cost_usd = it->get<double>();
  r.usage.duration_ms = count(j, "duration_ms");
  r.usage.num_turns = static_cast<int>(count(j, "num_turns"));
  return r;
}

// The order decides. A budget stop is known by its subtype whatever the exit status, and an
// unavailable API must be caught before it falls through to failed. Success needs both exit 0 and
// no is_error.
RunEnd run_end_of(int exit_code, const ClaudeResult& result) {
  if (result.subtype == "error_max_budget_usd") return RunEnd::budget;
  if (result.api_unavailable()) return RunEnd::api_unavailable;
  if (exit_code == 0 && !result.is_error) return RunEnd::ok;
  return RunEnd::failed;
}

double plausible_run_cost(std::optional<double> max_budget_usd) {
  // One turn with a full context window of the dearest model stays below this.
  constexpr double kOneTurnUsd = 25;
  constexpr double kUncappedRunUsd = 200;
  // A cap of 10 gives 35. No cap, zero, a negative or NaN gives 200.
  return max_budget_usd && std::isfinite(*max_budget_usd) && *max_budget_usd > 0 ? *max_budget_usd + kOneTurnUsd
                                                                                  : kUncappedRunUsd;
}

std::vector<std::string> coding_cli_args(const std::string& prompt, int max_turns, std::optional<double> max_budget_usd) {
  std::vector<std::string> args = {"--dangerously-skip-permissions", "--max-turns", std::to_string(max_turns),
                                   "--output-format", "json"};
  if (max_budget_usd) {
    args.push_back("--max-budget-usd");
    args.push_back(fmt::format("{}", *max_budget_usd));
  }
  // The "--" ends the options, so a prompt that starts with a dash is still read as the prompt.
  args.insert(args.end(), {"-p", "--", prompt});
  return args;
}

// The part about the amount spent is dropped when no cost is known, and a missing cap is worded as
// "its budget".
std::string budget_stop_words(std::string_view kind, std::optional<double> max_budget_usd, const ModelUsage& usage) {
  const std::string cap = max_budget_usd ? dollars(*max_budget_usd) : "its budget";
  const std::string spent = usage.cost_usd ? " after " + dollars(*usage.cost_usd) : "";
  return fmt::format("the {} budget of {} (build_budget_usd) was reached{}", kind, cap, spent);
}

std::string budget_stop_text(std::string_view kind, const CodingRun& run, const CodingRunOptions& options) {
  // Only a run that never started ends on its budget without a result object.
  return run.usage.reported ? budget_stop_words(kind, options.max_budget_usd, run.usage) : run.reason;
}

namespace {

// A cost no honest run reports is counted at the ceiling, and said so.
void bound_cost(ModelUsage& usage, std::optional<double> max_budget_usd) {
  if (!usage.cost_usd) return;
  // With a cap of 10 the ceiling is 35: a cost of 34 stays, while 36, -1 and NaN all become 35. A
  // negative or NaN figure would otherwise spoil any sum it entered.
  const double ceiling = plausible_run_cost(max_budget_usd);
  const double cost = *usage.cost_usd;
  if (std::isfinite(cost) && cost >= 0 && cost <= ceiling) return;
  const std::string reported = std::isfinite(cost) ? fmt::format("{}", cost) : std::string("not a number");
  const std::string line =
      fmt::format("claude reported an implausible run cost ({}): counted as {}", reported, dollars(ceiling));
  logger().warning("{}", line);
  telemetry::capture_event(line, "warning", COMPONENT);
  usage.cost_usd = ceiling;
}

// The run's usage as the gateway counted it, with the CLI's own figure kept beside; a figure that
// differs from the count by more than a few percent (or is none) is a WARNING.
ModelUsage metered_usage(const ModelGate& gate, std::optional<double> cli_cost, bool compare = false) {
  ModelUsage usage = gate.tally.usage;
  usage.reported = true;
  // A tally without a cost counts as zero spent, not as unknown.
  if (!usage.cost_usd) usage.cost_usd = 0.0;
  usage.num_turns = gate.tally.requests;
  usage.reported_cost_kept = true;
  usage.reported_cost_usd = cli_cost && std::isfinite(*cli_cost) ? cli_cost : std::nullopt;
  // For a count of 2.00 the tolerance is 0.10, so 2.08 passes and 2.15 is reported. For 0.004,
  // five percent would be 0.0002, so the floor of 0.0005 applies. A figure that is not finite
  // always differs.
  const double counted = *usage.cost_usd;
  // No figure differs only from a cost; a figure differs by more than 5 % (half a tenth of a cent at least).
  const bool differs = !usage.reported_cost_usd
                           ? counted > 0 || cli_cost.has_value()
                           : std::abs(*usage.reported_cost_usd - counted) > std::max(0.05 * counted, 0.0005);
  // Callers without a parsed result leave compare off, since the missing figure would otherwise
  // raise a warning for every timed-out or killed run that cost something.
  if (compare) {
    if (differs) {
      const std::string said = !cli_cost ? std::string("no run cost")
                               : std::isfinite(*cli_cost) ? fmt::format("a run cost of {}", *cli_cost)
                                                          : std::string("a run cost that is not a number");
      const std::string line = fmt::format(
          "claude reported {}, but the model's answers it received cost {}: the ledger counts {}", said,
          dollars(counted), dollars(counted));
      logger().warning("{}", line);
      telemetry::capture_event(line, "warning", COMPONENT);
    }
  }
  return usage;
}

// An empty state_file means the run belongs to no ledger and is not booked.
void count_run(const RunLedger& ledger, const ModelUsage& usage, std::int64_t wall_ms, RunEnd end) {
  if (!ledger.state_file.empty())
    record_cost(ledger.state_file, ledger.skill, ledger.project, ledger.stage, usage, wall_ms, end);
}

// One attempt. The exceptions caught below become an ending in the returned run, which lets
// run_coding_cli book those runs too.
CodingRun run_once(const fs::path& dir, const std::string& prompt, const CodingRunOptions& options) {
  CodingRun run;
  // Written as "not above zero" so that NaN is stopped as well; the message then shows it as zero.
  // Past this point a cap that is set is positive.
  if (options.max_budget_usd && !(*options.max_budget_usd > 0)) {
    run.end = RunEnd::budget;
    run.reason = fmt::format("the per-run budget is {} (build_budget_usd): no coding run starts",
                             dollars(std::max(0.0, *options.max_budget_usd)));
    return run;
  }
  // The steady clock keeps the measured time right when the system time is changed during a run.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  process::Result result;
  // Declared outside the try block so that the tally outlives an exception and the timeout handler
  // can still read it.
  ModelGate gate;
  gate.budget_usd = options.max_budget_usd;
  try {
    result = run_coding_tool(options.tool, dir, coding_cli_args(prompt, options.max_turns, options.max_budget_usd),
                             child_timeout(options.timeout), gate);
  } catch (const process::TimeoutError& e) {
    run.end = RunEnd::timed_out;
    run.reason = run.start_error = e.what();
    run.wall_ms = elapsed();
    // A run that timed out has still spent money, so its metered cost is kept for the ledger.
    if (gate.metered) run.usage = metered_usage(gate, std::nullopt);
    return run;
  } catch (const process::ProgramNotFound& e) {
    run.end = RunEnd::not_found;
    run.reason = "claude CLI not found";
    run.start_error = e.what();
    return run;
  } catch (const BuildLimitError& e) {
    // Ends as failed but with start_error set, by which run_claude knows there is no exit status
    // to report.
    run.end = RunEnd::failed;
    run.reason = run.start_error = e.what();
    run.wall_ms = elapsed();
    return run;
  } catch (const SandboxError& e) {
    run.end = RunEnd::not_started;
    run.reason = run.start_error = e.what();
    return run;
  } catch (const process::Cancelled& e) {
    // The lease on the skill is gone: the run was stopped for that, not for anything it did.
    run.end = RunEnd::lost;
    run.reason = e.what();
    run.wall_ms = elapsed();
    return run;
  } catch (const process::Error& e) {
    run.end = RunEnd::not_started;
    run.reason = fmt::format("claude CLI could not be started: {}", e.what());
    run.start_error = e.what();
    return run;
  }
  run.wall_ms = elapsed();
  run.exit_code = result.exit_code;
  run.err = std::move(result.err);
  // The cost is what the model's answers passing through the agent said; whatever the run prints
  // after that is the build's own text. A run through which no request passed spent nothing of the
  // agent's: its own figure (bounded below) can only read high, which is the budget's safe side.
  const bool metered = gate.metered && gate.tally.requests > 0;
  // Filled in before the output is examined, so the early returns below carry the cost too.
  if (metered) run.usage = metered_usage(gate, std::nullopt);
  // Replaces an ending and reason already set. It quotes run.usage, so it may run only after the
  // usage is filled in.
  const auto budget_stop = [&] {
    run.end = RunEnd::budget;
    run.reason = budget_stop_words("per-run", options.max_budget_usd, run.usage) + " (stopped by the agent)";
  };
  // Ended by a signal: directly (negative), or as the sandbox reports it (128 + the signal). Whatever
  // it printed may come from the build it ran, not from the CLI.
  if (run.exit_code < 0 || run.exit_code > 128) {
    run.end = RunEnd::failed;
    run.text = result.out;
    // -15 gives signal 15 and 137 gives signal 9. Exactly 128 names no signal and goes on to the
    // parse below.
    run.reason = fmt::format("claude CLI ended by signal {}", run.exit_code < 0 ? -run.exit_code : run.exit_code - 128);
    if (gate.tally.budget_stopped) budget_stop();
    return run;
  }
  const auto parsed = parse_claude_result(result.out);
  if (!parsed) {
    run.text = std::move(result.out);
    run.end = RunEnd::failed;
    // Only a nonzero exit is explained by the end of standard error, or by the status when that is
    // blank. At exit 0 the fault is the missing result object itself.
    const std::string err_line = text::trim(text::last_chars(run.err, 500));
    run.reason = run.exit_code == 0 ? std::string("claude CLI printed no result object")
                                    : (err_line.empty() ? fmt::format("claude CLI exited with status {}", run.exit_code)
                                                        : err_line);
    if (gate.tally.budget_stopped) budget_stop();
    return run;
  }
  run.result_object = true;
  if (metered) {
    // Computed again now that the CLI's figure is known, this time with the comparison. The gate's
    // count stays the cost; only the duration and possibly the turns come from the CLI.
    run.usage = metered_usage(gate, parsed->usage.cost_usd, true);
    run.usage.duration_ms = parsed->usage.duration_ms;
    run.usage.num_turns = std::max(run.usage.num_turns, parsed->usage.num_turns);
  } else {
    run.usage = parsed->usage;
    // Only this branch needs the ceiling, as the cost here is the CLI's word alone.
    bound_cost(run.usage, options.max_budget_usd);
  }
  // Zero stands for a missing or unusable duration, so the measured wall time takes its place.
  if (run.usage.duration_ms == 0) run.usage.duration_ms = run.wall_ms;
  run.text = parsed->result.empty() && parsed->is_error ? parsed->reason() : parsed->result;
  // The CLI's own words come first, then a subtype other than "success", then the exit status.
  // Exit 1 with subtype "success" and no errors gives "claude CLI exited with status 1".
  const std::string said = parsed->reason();
  const std::string why = !said.empty()         ? said
                          : !parsed->subtype.empty() && parsed->subtype != "success" ? parsed->subtype
                                                 : fmt::format("claude CLI exited with status {}", run.exit_code);
  // The agent's own stop outranks whatever the CLI says about its ending.
  if (gate.tally.budget_stopped) {
    budget_stop();
  } else {
    run.end = run_end_of(run.exit_code, *parsed);
    // The reason is left empty on success, although one has been worked out by then.
    if (run.end != RunEnd::ok) run.reason = why;
  }
  return run;
}

}  // namespace

// The ledger entry is made here, after run_once has settled usage and ending, so callers must not
// book the run again.
CodingRun run_coding_cli(const fs::path& dir, const std::string& prompt, const CodingRunOptions& options) {
  CodingRun run = run_once(dir, prompt, options);
  count_run(options.ledger, run.usage, run.wall_ms, run.end);
  return run;
}

ClaudeRun run_claude(const fs::path& project_dir, const std::string& full_prompt, const ClaudeRunOptions& options) {
  ClaudeRun run;
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) {
    run.log = fmt::format("Cannot create project directory {}: {}", project_dir.string(), ec.message());
    run.end = RunEnd::not_started;
    run.reason = run.log;
    logger().error("{}", run.log);
    // This return never reaches run_coding_cli, which books the other runs, so the entry is made
    // here.
    count_run(options.ledger, run.usage, run.wall_ms, run.end);
    return run;
  }
  const fs::path absolute = fs::absolute(project_dir, ec);
  // A failure to make the path absolute affects this log line only; the run uses the path as
  // given.
  logger().info("Starting claude build in {}", (ec ? project_dir : absolute).string());

  CodingRun cli = run_coding_cli(project_dir, full_prompt, options);
  run.usage = cli.usage;
  run.wall_ms = cli.wall_ms;
  run.end = cli.end;
  run.reason = cli.reason;
  // The tail is kept because the end of the output is where a run says how it finished.
  const std::string log_text = text::last_chars(cli.text, 2000);
  switch (cli.end) {
    case RunEnd::ok:
      logger().info("Claude build completed successfully");
      run.success = true;
      run.log = log_text;
      return run;
    case RunEnd::timed_out:
      logger().error("Claude build timed out after 20 minutes");
      run.log = "Build timed out after 20 minutes";
      run.reason = run.log;
      return run;
    // These three endings have no output to show, so the reason alone is the log.
    case RunEnd::not_found:
    case RunEnd::not_started:
    case RunEnd::lost:
      logger().error("{}", cli.reason);
      run.log = cli.reason;
      return run;
    case RunEnd::budget: {
      run.budget_stopped = true;
      // The stop is put above the output tail, so the log opens with the cause.
      const std::string line = "Claude build stopped: " + budget_stop_text("per-build", cli, options);
      logger().error("{}", line);
      run.log = fmt::format("{}\n{}", line, log_text);
      return run;
    }
    // Flagged apart from a plain failure so that the caller need not blame the project for it.
    case RunEnd::api_unavailable:
      run.api_unavailable = true;
      logger().error("Claude build could not reach the model API: {}", cli.reason);
      run.log = fmt::format("Exit {}\n{}\n{}", cli.exit_code, text::last_chars(cli.err, 500), log_text);
      return run;
    case RunEnd::failed: break;
  }
  // Other endings with a start_error have returned above, so this is a run that broke a build
  // limit.
  if (!cli.start_error.empty()) {
    // Stopped by the agent (a bound it went past): no exit status of its own to speak of.
    logger().error("Claude build failed: {}", cli.reason);
    run.log = cli.reason;
    return run;
  }
  logger().error("Claude build failed (exit {}): {}", cli.exit_code, cli.reason);
  // The log is the exit status, up to 500 characters of standard error, then the output tail. The
  // reason is added below only if that text does not already contain it.
  run.log = fmt::format("Exit {}\n{}\n{}", cli.exit_code, text::last_chars(cli.err, 500), log_text);
  // The CLI's own reason (a result object's, or why exit 0 was no success) ends the log; a plain
  // failure's standard error is in it already.
  if ((cli.result_object || cli.exit_code == 0) && run.log.find(cli.reason) == std::string::npos)
    run.log += (log_text.empty() ? "" : "\n") + cli.reason;
  return run;
}

std::pair<bool, std::string> build_project_with_claude(const fs::path& project_dir, const std::string& build_prompt,
                                                       process::Duration timeout) {
  ClaudeRunOptions options;
  options.timeout = timeout;
  // The delivery rules are added here because run_claude passes its prompt on unchanged.
  auto run = run_claude(project_dir, full_build_prompt(build_prompt), options);
  // The ending, usage and flags are dropped, so a caller that must tell a budget stop from a
  // failure needs run_claude.
  return {run.success, std::move(run.log)};
}

}  // namespace quorvane::agent

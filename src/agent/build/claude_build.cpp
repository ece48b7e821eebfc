/*
 * Runs the claude tool on a prompt and turns what happened into a ClaudeRun with an outcome word,
 * a bounded log and the cost. run_claude makes the directory, builds the arguments and hands them
 * to run_coding_tool. It then passes standard output to read_tool_output, which uses
 * parse_claude_result and falls back to plain text. A budget stop is judged before the exit code,
 * and start failures are caught and described in the log. build_project_with_claude is the shorter
 * way in, adding the delivery rules and returning only success and log.
 */
#include "agent/build/claude_build.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent/isolation/child_step.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

// Appended to the spec's own prompt. "Current directory" holds because the tool is started for
// project_dir.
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

// The name is compared whole, so "..." and "a..b" pass while ".." does not. A NUL is refused
// because system calls would end the path there and reach another directory.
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

// An object counts as a result only with a string subtype and a boolean is_error, so a program
// that merely prints some JSON is still read as plain text. The other fields are optional and keep
// their defaults when missing or of the wrong type.
std::optional<ClaudeResult> parse_claude_result(std::string_view out) {
  const std::string trimmed = text::trim(out);
  // Ordinary text is turned away here without a parse. The leading brace also means that a
  // successful parse yields an object, which the find calls below need.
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
  if (const auto it = j.find("result"); it != j.end() && it->is_string()) r.result = it->get<std::string>();
  // A missing or non-numeric counter reads as 0, so a partial usage object still gives usable
  // numbers.
  const auto count = [](const Json& object, const char* key) -> std::int64_t {
    const auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<std::int64_t>() : 0;
  };
  // Set as soon as the object is recognised, even if it has no usage block; the token counts then
  // stay 0.
  r.usage.reported = true;
  if (const auto it = j.find("usage"); it != j.end() && it->is_object()) {
    r.usage.input_tokens = count(*it, "input_tokens");
    r.usage.output_tokens = count(*it, "output_tokens");
    r.usage.cache_read_tokens = count(*it, "cache_read_input_tokens");
    r.usage.cache_creation_tokens = count(*it, "cache_creation_input_tokens");
  }
  // Left unset when absent, so that an unknown cost is not taken for a cost of zero.
  if (const auto it = j.find("total_cost_usd"); it != j.end() && it->is_number()) r.usage.cost_usd = it->get<double>();
  r.usage.duration_ms = count(j, "duration_ms");
  r.usage.num_turns = static_cast<int>(count(j, "num_turns"));
  return r;
}

// Budget stops can be recognised only in JSON output; plain text leaves usage unreported and
// budget_stopped false.
ToolOutput read_tool_output(const std::string& out) {
  ToolOutput output;
  if (const auto parsed = parse_claude_result(out)) {
    output.text = parsed->result;
    output.usage = parsed->usage;
    output.budget_stopped = parsed->subtype == "error_max_budget_usd";
  } else {
    output.text = out;
  }
  return output;
}

std::vector<std::string> json_output_args(std::optional<double> max_budget_usd) {
  std::vector<std::string> args = {"--output-format", "json"};
  if (max_budget_usd) {
    args.push_back("--max-budget-usd");
    // The cap is written without padding: 2.5 gives the two arguments "--max-budget-usd" and
    // "2.5".
    args.push_back(fmt::format("{}", *max_budget_usd));
  }
  return args;
}

// The outcome word and success are set together on each return path, and only exit code 0 without
// a budget stop gives success. When the tool could not be started, wall_ms stays 0 and usage stays
// unreported.
ClaudeRun run_claude(const fs::path& project_dir, const std::string& full_prompt, const ClaudeRunOptions& options) {
  ClaudeRun run;
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) {
    run.log = fmt::format("Cannot create project directory {}: {}", project_dir.string(), ec.message());
    run.outcome = "not started";
    logger().error("{}", run.log);
    return run;
  }
  const fs::path absolute = fs::absolute(project_dir, ec);
  logger().info("Starting claude build in {}", (ec ? project_dir : absolute).string());

  std::vector<std::string> args = {"--dangerously-skip-permissions", "--max-turns", "50"};
  for (auto& arg : json_output_args(options.max_budget_usd)) args.push_back(std::move(arg));
  args.push_back("-p");
  // The prompt is a single argument directly after -p, so its line feeds and quotes need no
  // escaping, and further options must go before -p.
  args.push_back(full_prompt);

  // A steady clock keeps the measured time right when the system clock is changed during a build.
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  process::Result result;
  // Handlers are tried in order, so the general process::Error stands last and gets only what the
  // specific ones above did not take.
  try {
    result = run_coding_tool(options.tool, project_dir, args, child_timeout(options.timeout));
  } catch (const process::TimeoutError&) {
    logger().error("Claude build timed out after 20 minutes");
    run.log = "Build timed out after 20 minutes";
    run.outcome = "timed out";
    run.wall_ms = elapsed();
    return run;
  } catch (const process::ProgramNotFound&) {
    logger().error("claude CLI not found");
    run.log = "claude CLI not found";
    run.outcome = "not found";
    return run;
  } catch (const SandboxError& e) {
    logger().error("{}", e.what());
    run.log = e.what();
    run.outcome = "not started";
    return run;
  } catch (const process::Error& e) {
    run.log = fmt::format("claude CLI could not be started: {}", e.what());
    run.outcome = "not started";
    logger().error("{}", run.log);
    return run;
  }
  run.wall_ms = elapsed();

  ToolOutput output = read_tool_output(result.out);
  run.usage = output.usage;
  run.budget_stopped = output.budget_stopped;
  // The tool's own duration wins; the measured time fills in for plain text or a result without
  // duration_ms.
  if (run.usage.duration_ms == 0) run.usage.duration_ms = run.wall_ms;
  std::string log_text = text::last_chars(output.text, 2000);
  // Tested before the exit code, so a stopped run is a failure even with exit 0. With a cap of 2.5
  // and a cost of 2.613 the line names a budget of $2.50 reached after $2.61.
  if (run.budget_stopped) {
    const std::string cap = options.max_budget_usd ? fmt::format("${:.2f}", *options.max_budget_usd) : "its budget";
    const std::string spent = run.usage.cost_usd ? fmt::format(" after ${:.2f}", *run.usage.cost_usd) : "";
    const std::string line =
        fmt::format("Claude build stopped: the per-build budget of {} (build_budget_usd) was reached{}", cap, spent);
    logger().error("{}", line);
    run.log = fmt::format("{}\n{}", line, log_text);
    run.outcome = "budget";
    return run;
  }
  if (result.exit_code == 0) {
    logger().info("Claude build completed successfully");
    run.success = true;
    run.log = std::move(log_text);
    run.outcome = "ok";
    return run;
  }
  logger().error("Claude build failed (exit {})", result.exit_code);
  // Bounded by its parts: at most 500 characters of error output and 2000 of the tool's text,
  // after the exit line.
  run.log = fmt::format("Exit {}\n{}\n{}", result.exit_code, text::last_chars(result.err, 500), log_text);
  run.outcome = "failed";
  return run;
}

// Sets no budget cap and drops usage and outcome, so callers that record costs need run_claude.
std::pair<bool, std::string> build_project_with_claude(const fs::path& project_dir, const std::string& build_prompt,
                                                       process::Duration timeout) {
  ClaudeRunOptions options;
  options.timeout = timeout;
  auto run = run_claude(project_dir, full_build_prompt(build_prompt), options);
  return {run.success, std::move(run.log)};
}

}  // namespace quorvane::agent

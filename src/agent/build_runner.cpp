/*
 * Runs the claude tool in a project directory and reduces the run to a success flag and a short
 * log text. build_project_with_claude creates the directory, joins the prompt with the delivery
 * rules, and calls run_coding_tool under the limit child_timeout works out. Start failures and
 * time-outs arrive as exceptions and leave as a false result with a message, while a finished run
 * is judged by its exit code alone.
 */
#include "agent/build_runner.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "agent/coding_tool.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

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

// Only whole names "." and ".." are refused, so ".hidden" passes; a slash would lead into another
// directory.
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

// For a design of 1200 s, a scale of 0.001 gives 1.2 s, which the floor lifts to 10 s. For a
// design of 5 s the floor is 5 s, so a short step is not stretched by it.
process::Duration child_timeout(process::Duration design) {
  const process::Duration floor = std::chrono::seconds(10);
  return std::max(async::scaled(design), std::min(design, floor));
}

std::pair<bool, std::string> build_project_with_claude(const fs::path& project_dir, const std::string& build_prompt,
                                                       process::Duration timeout) {
  std::error_code ec;
  fs::create_directories(project_dir, ec);
  if (ec) {
    const std::string text = fmt::format("Cannot create project directory {}: {}", project_dir.string(), ec.message());
    logger().error("{}", text);
    return {false, text};
  }
  // Needed only for the log line; if it fails, the path is logged as given and the build goes on.
  const fs::path absolute = fs::absolute(project_dir, ec);
  logger().info("Starting claude build in {}", (ec ? project_dir : absolute).string());

  process::Result result;
  // The specific handlers come before process::Error, because the first matching one is taken.
  try {
    result = run_coding_tool(project_dir, {"--dangerously-skip-permissions", "--max-turns", "50", "-p",
                                           full_build_prompt(build_prompt)},
                             child_timeout(timeout));
  } catch (const process::TimeoutError&) {
    logger().error("Claude build timed out after 20 minutes");
    return {false, "Build timed out after 20 minutes"};
  } catch (const process::ProgramNotFound&) {
    logger().error("claude CLI not found");
    return {false, "claude CLI not found"};
  } catch (const SandboxError& e) {
    logger().error("{}", e.what());
    return {false, e.what()};
  } catch (const process::Error& e) {
    const std::string text = fmt::format("claude CLI could not be started: {}", e.what());
    logger().error("{}", text);
    return {false, text};
  }

  // Keeps the end of the output, where the tool reports how it finished.
  std::string log_text = text::last_chars(result.out, 2000);
  if (result.exit_code == 0) {
    logger().info("Claude build completed successfully");
    return {true, std::move(log_text)};
  }
  logger().error("Claude build failed (exit {})", result.exit_code);
  // Error output comes before the tool's own text, each cut on its own, so a long output cannot
  // push the error text out.
  return {false, fmt::format("Exit {}\n{}\n{}", result.exit_code, text::last_chars(result.err, 500), log_text)};
}

}  // namespace quorvane::agent

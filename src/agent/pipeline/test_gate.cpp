#include "agent/pipeline/test_gate.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/pipeline/build_report.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/child_step.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

// What a test run may keep of its output: the gate uses only the tail.
constexpr std::size_t kTestCaptureLimit = std::size_t{256} << 10;

log::Logger& logger() { return log::get(COMPONENT); }

std::optional<std::string> read_small_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > (std::uintmax_t{1} << 20)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// scripts.test of package.json, unless it is missing or the placeholder `npm init` writes.
bool has_npm_tests(const fs::path& dir) {
  const auto text = read_small_file(dir / "package.json");
  if (!text) return false;
  try {
    const Json j = json::parse(*text);
    const auto scripts = j.find("scripts");
    if (scripts == j.end() || !scripts->is_object()) return false;
    const auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string()) return false;
    const std::string command = text::trim(test->get<std::string>());
    return !command.empty() && command.find("no test specified") == std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

bool has_python_tests_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir / "tests", ec)) return false;
  for (const auto& entry : fs::directory_iterator(dir / "tests", ec))
    if (entry.path().extension() == ".py") return true;
  return false;
}

bool composer_names_phpunit(const fs::path& dir) {
  const auto text = read_small_file(dir / "composer.json");
  return text && text->find("phpunit") != std::string::npos;
}

// A rule line "test:" or "test other:" (not a "test := ..." assignment).
bool makefile_has_test_target(const fs::path& dir) {
  for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
    const auto text = read_small_file(dir / name);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("test", 0) != 0 || line.size() < 5 || (line[4] != ':' && line[4] != ' ' && line[4] != '\t'))
        continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos || (colon + 1 < line.size() && line[colon + 1] == '=')) continue;
      if (line.find('=') != std::string::npos && line.find('=') < colon) continue;
      return true;
    }
    return false;  // make reads the first of these names only
  }
  return false;
}

// The last line of `text` with something on it, cut to 200 characters.
std::string last_line(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!text::trim(l).empty()) line = text::trim(l);
  return text::first_chars(line, 200);
}

std::string round_label(int round, int rounds) {
  return round == 0 ? std::string() : fmt::format(" (round {} of {})", round, rounds);
}

std::string posted_line(const TestRun& run, int round, int rounds) {
  return fmt::format("Tests {}{}: {}", run.verdict == TestRun::Verdict::passed ? "passed" : "failed",
                     round_label(round, rounds), run.summary);
}

}  // namespace

std::string TestCommand::shown() const {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::optional<TestCommand> detect_test_command(const fs::path& dir) {
  if (has_npm_tests(dir)) return TestCommand{{"npm", "test"}, "package.json scripts.test"};
  for (const char* marker : {"pytest.ini", "conftest.py", "pyproject.toml"})
    if (present(dir / marker)) return TestCommand{{"python3", "-m", "pytest", "-q"}, marker};
  if (has_python_tests_dir(dir)) return TestCommand{{"python3", "-m", "pytest", "-q"}, "tests/"};
  if (present(dir / "go.mod")) return TestCommand{{"go", "test", "./..."}, "go.mod"};
  if (present(dir / "Cargo.toml")) return TestCommand{{"cargo", "test"}, "Cargo.toml"};
  if (composer_names_phpunit(dir)) {
    if (present(dir / "vendor" / "bin" / "phpunit")) return TestCommand{{"vendor/bin/phpunit"}, "composer.json"};
    return TestCommand{{"phpunit"}, "composer.json"};
  }
  if (makefile_has_test_target(dir)) return TestCommand{{"make", "test"}, "Makefile test target"};
  return std::nullopt;
}

TestRun run_project_tests(const CodingToolSetup& tool, const fs::path& dir, const TestCommand& command,
                          process::Duration timeout) {
  TestRun run;
  const auto started = std::chrono::steady_clock::now();
  const auto finish = [&] {
    run.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  process::Result result;
  try {
    result = run_sandboxed(tool, dir, command.argv, child_timeout(timeout), kTestCaptureLimit);
  } catch (const process::TimeoutError&) {
    finish();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    run.summary = secs % 60 == 0 ? fmt::format("{} timed out after {} minutes", command.shown(), secs / 60)
                                 : fmt::format("{} timed out after {} seconds", command.shown(), secs);
    run.output = run.summary;
    return run;
  } catch (const process::ProgramNotFound&) {
    finish();
    run.runnable = false;
    run.summary = fmt::format("{} cannot run: {} is not installed", command.shown(), command.argv.front());
    run.output = run.summary;
    return run;
  } catch (const process::Error& e) {  // SandboxError among them
    finish();
    run.runnable = false;
    run.summary = fmt::format("{} cannot run: {}", command.shown(), e.what());
    run.output = run.summary;
    return run;
  }
  finish();
  std::string output = result.out;
  if (!result.err.empty()) {
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += result.err;
  }
  run.output = text::last_chars(output, 2000);
  // pytest's status for "no tests collected": the project has no tests after all.
  if (result.exit_code == 5 && command.argv.size() > 2 && command.argv[2] == "pytest") {
    run.verdict = TestRun::Verdict::no_tests;
    run.summary = command.shown() + " collected no tests";
    return run;
  }
  if (result.exit_code == 0) {
    run.verdict = TestRun::Verdict::passed;
    run.summary = command.shown();
    return run;
  }
  run.summary = fmt::format("{} (exit {})", command.shown(), result.exit_code);
  // Test runners report on standard output; make and the like add their own words on standard error.
  if (const auto line = last_line(result.out.empty() ? result.err : result.out); !line.empty()) run.summary += ": " + line;
  return run;
}

std::string repair_request(const std::string& build_prompt, const TestCommand& command, const TestRun& failed) {
  return fmt::format(
      "The project in the current directory was built for the request below, but its tests fail.\n\n"
      "Test command: {}\n"
      "The end of its output:\n{}\n\n"
      "Make these tests pass by fixing the project. Do not delete, skip or weaken any test, and do not change "
      "what the tests check.\n\n"
      "The original request:\n{}",
      command.shown(), failed.output, build_prompt);
}

net::awaitable<GateVerdict> build_and_test(BuildReport& report, fs::path project_dir, Json spec, fs::path state_file,
                                           GateSettings settings, CodingToolSetup tool) {
  const std::string project = project_dir.filename().string();
  const std::string build_prompt = spec["build_prompt"].get<std::string>();
  ClaudeRunOptions options;
  options.max_budget_usd = settings.build_budget_usd;
  options.tool = tool;
  options.ledger = RunLedger{state_file, report.skill(), project, CostStage::build};
  const auto count_test = [&](const TestRun& run) {
    record_cost(state_file, report.skill(), project, CostStage::test, ModelUsage{}, run.duration_ms,
                run.verdict == TestRun::Verdict::passed ? RunEnd::ok : RunEnd::failed);
  };

  ClaudeRun build = run_claude(project_dir, full_build_prompt(build_prompt), options);
  if (build.api_unavailable) throw CodingApiUnavailable(build.reason);
  if (!build.success || settings.gate == PublishGate::off) co_return GateVerdict{build.success, std::move(build.log)};

  const auto command = detect_test_command(project_dir);
  if (!command) {
    logger().info("No tests found in {}: publishing it as built", project);
    co_return GateVerdict{true, std::move(build.log)};
  }
  logger().info("Running the project's tests ({}): {}", command->rule, command->shown());
  TestRun test = run_project_tests(tool, project_dir, *command);
  count_test(test);
  if (test.verdict == TestRun::Verdict::no_tests) {
    logger().info("No tests found in {} ({}): publishing it as built", project, test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  co_await report.line(posted_line(test, 0, settings.repair_rounds));

  options.ledger.stage = CostStage::repair;
  int round = 0;
  while (test.verdict != TestRun::Verdict::passed && test.runnable && round < settings.repair_rounds) {
    ++round;
    logger().warning("Tests failed: {}; repair round {} of {}", test.summary, round, settings.repair_rounds);
    ClaudeRun repair = run_claude(project_dir, full_build_prompt(repair_request(build_prompt, *command, test)), options);
    if (repair.api_unavailable) throw CodingApiUnavailable(repair.reason);
    if (repair.budget_stopped) co_return GateVerdict{false, std::move(repair.log)};
    test = run_project_tests(tool, project_dir, *command);
    count_test(test);
    co_await report.line(posted_line(test, round, settings.repair_rounds));
  }
  if (test.verdict == TestRun::Verdict::passed) {
    logger().info("Tests passed{}: {}", round_label(round, settings.repair_rounds), test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  if (settings.gate == PublishGate::warn) {
    logger().warning("Publishing {} although its tests fail (publish_gate=warn): {}", project, test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  std::string failure = fmt::format("Tests failed after {} repair round{}: {}\n{}", round, round == 1 ? "" : "s",
                                    test.summary, test.output);
  logger().error("Not publishing {}: its tests fail (publish_gate=tests)", project);
  co_return GateVerdict{false, std::move(failure)};
}

}  // namespace quorvane::agent

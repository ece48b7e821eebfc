// The test gate: after claude has built a project, find the project's own tests, run them in the
// build sandbox, let claude repair the project a few rounds while they fail, and decide whether the
// project may be published. Every run is recorded in the cost ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/pipeline/gate_settings.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

class BuildReport;

inline constexpr std::chrono::seconds TEST_RUN_TIMEOUT{600};

struct TestCommand {
  std::vector<std::string> argv;
  std::string rule;  // which file decided it, e.g. "Makefile test target"
  std::string shown() const;  // the argv joined with spaces
};

// The project's test command, by the first rule that matches, in this order: package.json with a real
// scripts.test (npm test); pytest.ini, conftest.py, pyproject.toml or tests/ with a .py file
// (python3 -m pytest); go.mod (go test ./...); Cargo.toml (cargo test); composer.json naming phpunit
// (vendor/bin/phpunit, or phpunit); a Makefile with a test target (make test). Nothing otherwise.
std::optional<TestCommand> detect_test_command(const std::filesystem::path& project_dir);

struct TestRun {
  enum class Verdict { passed, failed, no_tests };
  Verdict verdict = Verdict::failed;
  bool runnable = true;    // false: the command could not run at all (missing program, sandbox)
  std::string summary;     // one line: the command and how it ended
  std::string output;      // the last 2000 characters of what it wrote
  std::int64_t duration_ms = 0;
};

// Runs the command in the project directory as the build ran (same sandbox, environment and limits),
// for at most `timeout` (scaled like every child time-out), keeping a bounded part of its output.
TestRun run_project_tests(const CodingToolSetup& tool, const std::filesystem::path& project_dir,
                          const TestCommand& command, process::Duration timeout = TEST_RUN_TIMEOUT);

// What claude is asked in a repair round (the delivery rules are appended by the caller).
std::string repair_request(const std::string& build_prompt, const TestCommand& command, const TestRun& failed);

// Whether the project may be published, and the log its record keeps.
struct GateVerdict {
  bool publish = false;
  std::string log;  // the build's log; when not published, why: the build's log or the tests' tail
};

// Builds the project with claude, then applies the gate. A project whose tests still fail after the
// last round is not published under publish_gate=tests, with the tests' tail as its log. Every run is
// counted in the ledger beside `state_file`; the test lines go to the report when the project has tests.
boost::asio::awaitable<GateVerdict> build_and_test(BuildReport& report, std::filesystem::path project_dir, Json spec,
                                                   std::filesystem::path state_file, GateSettings settings,
                                                   CodingToolSetup tool);

}  // namespace quorvane::agent

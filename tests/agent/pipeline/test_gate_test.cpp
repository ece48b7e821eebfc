// The test gate's pieces: finding a project's tests, running them, reading claude's result object.
#include "agent/pipeline/test_gate.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <list>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/pipeline/claude_build.hpp"
#include "agent/costs/budget.hpp"
#include "agent/costs/ledger.hpp"
#include "support/capture_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

TEST(TestGate, DetectsTheTestCommandByTheFirstRuleThatMatches) {
  const std::string placeholder = R"({"scripts": {"test": "echo \"Error: no test specified\" && exit 1"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string command;  // empty: none
  };
  const Case cases[] = {
      {"empty project", {}, ""},
      {"README only", {{"README.md", "# x"}}, ""},
      {"npm init's placeholder", {{"package.json", placeholder}}, ""},
      {"package.json without scripts", {{"package.json", R"({"name": "x"})"}}, ""},
      {"package.json that is no JSON", {{"package.json", "{"}}, ""},
      {"a real scripts.test", {{"package.json", R"({"scripts": {"test": "node --test"}})"}}, "npm test"},
      {"placeholder, then a Makefile", {{"package.json", placeholder}, {"Makefile", "test:\n\tsh t.sh\n"}}, "make test"},
      {"pytest.ini", {{"pytest.ini", "[pytest]\n"}}, "python3 -m pytest -q"},
      {"conftest.py", {{"conftest.py", ""}}, "python3 -m pytest -q"},
      {"pyproject.toml", {{"pyproject.toml", "[project]\n"}}, "python3 -m pytest -q"},
      {"tests/ with Python", {{"tests/test_app.py", "def test_x(): pass\n"}}, "python3 -m pytest -q"},
      {"tests/ without Python", {{"tests/app.test.js", ""}}, ""},
      {"go.mod", {{"go.mod", "module x\n"}}, "go test ./..."},
      {"Cargo.toml", {{"Cargo.toml", "[package]\n"}}, "cargo test"},
      {"composer.json with phpunit", {{"composer.json", R"({"require-dev": {"phpunit/phpunit": "^10"}})"}}, "phpunit"},
      {"composer.json with an installed phpunit",
       {{"composer.json", R"({"require-dev": {"phpunit/phpunit": "^10"}})"}, {"vendor/bin/phpunit", ""}},
       "vendor/bin/phpunit"},
      {"composer.json without phpunit", {{"composer.json", R"({"require": {"cboden/ratchet": "^0.4"}})"}}, ""},
      {"Makefile test target", {{"Makefile", "all: x\n\ntest: all\n\t./t.sh\n"}}, "make test"},
      {"makefile, lower case", {{"makefile", "test:\n\t./t.sh\n"}}, "make test"},
      {"Makefile without test target", {{"Makefile", "testing:\n\t./t.sh\nall:\n"}}, ""},
      {"Makefile with a test variable", {{"Makefile", "test := 1\ntest = 2\n"}}, ""},
      {"package.json wins over go.mod", {{"package.json", R"({"scripts": {"test": "jest"}})"}, {"go.mod", ""}}, "npm test"},
      {"pytest wins over a Makefile", {{"conftest.py", ""}, {"Makefile", "test:\n"}}, "python3 -m pytest -q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [file, content] : c.files) {
      fs::create_directories((dir / file).parent_path());
      write_file(dir / file, content);
    }
    const auto found = detect_test_command(dir.path());
    EXPECT_EQ(found ? found->shown() : "", c.command);
  }
}

// Test runs against real make and sh, without a sandbox (set up elsewhere).
class TestRuns : public ::testing::Test {
 protected:
  void project(const std::string& test_script) {
    write_file(dir_ / "Makefile", "test:\n\t/bin/sh ./test.sh\n");
    write_file(dir_ / "test.sh", "PATH=/usr/bin:/bin\n" + test_script);
  }
  TempDir dir_;
  const TestCommand make_test_{{"make", "test"}, "Makefile test target"};
};

TEST_F(TestRuns, PassFailTimeOutAndMissingProgram) {
  project("echo ok\n");
  TestRun run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::passed);
  EXPECT_EQ(run.summary, "make test");

  project("echo 'add 2 3 = 5'\necho 'FAIL: add 2 3 gave -1' \necho 'detail on stderr' >&2\nexit 1\n");
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_TRUE(run.runnable);
  EXPECT_EQ(run.summary, "make test (exit 2): FAIL: add 2 3 gave -1");
  EXPECT_NE(run.output.find("add 2 3 = 5\nFAIL: add 2 3 gave -1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("detail on stderr"), std::string::npos) << run.output;

  // A flood of output is kept bounded: only its tail stays.
  project("head -c 3000000 /dev/zero | tr '\\0' x\necho\necho 'FAIL: last words'\nexit 1\n");
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_LE(run.output.size(), 2000u);

  project("sleep 30\n");
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_, 2s);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_EQ(run.summary, "make test timed out after 2 seconds");

  run = run_project_tests(CodingToolSetup{}, dir_.path(), TestCommand{{"no-such-test-runner-xyz"}, "x"});
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_FALSE(run.runnable);
  EXPECT_EQ(run.summary, "no-such-test-runner-xyz cannot run: no-such-test-runner-xyz is not installed");
}

TEST_F(TestRuns, RepairRequestCarriesTheFailureAndTheRules) {
  TestRun failed;
  failed.output = "FAIL: add 2 3 gave -1";
  const std::string request = full_build_prompt(repair_request("Build an adder.", make_test_, failed));
  EXPECT_NE(request.find("Test command: make test\nThe end of its output:\nFAIL: add 2 3 gave -1\n"), std::string::npos);
  EXPECT_NE(request.find("Do not delete, skip or weaken any test"), std::string::npos);
  EXPECT_NE(request.find("The original request:\nBuild an adder.\n\nImportant:\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("- Run any tests or verification before finishing"));
}

TEST(ClaudeResult, JsonResultObjectsAndEverythingElse) {
  const std::string full = R"(
{"type":"result","subtype":"success","is_error":false,"duration_ms":81234,"num_turns":12,
 "result":"Built the adder.\nAll tests pass.","total_cost_usd":0.4321,
 "usage":{"input_tokens":1500,"output_tokens":4200,"cache_read_input_tokens":90000,"cache_creation_input_tokens":8000}}
)";
  const auto r = parse_claude_result(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "Built the adder.\nAll tests pass.");
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->subtype, "success");
  EXPECT_TRUE(r->usage.reported);
  EXPECT_EQ(r->usage.input_tokens, 1500);
  EXPECT_EQ(r->usage.output_tokens, 4200);
  EXPECT_EQ(r->usage.cache_read_tokens, 90000);
  EXPECT_EQ(r->usage.cache_creation_tokens, 8000);
  EXPECT_DOUBLE_EQ(*r->usage.cost_usd, 0.4321);
  EXPECT_EQ(r->usage.duration_ms, 81234);
  EXPECT_EQ(r->usage.num_turns, 12);

  const auto stopped = parse_claude_result(R"({"subtype":"error_max_budget_usd","is_error":true})");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_error);
  EXPECT_EQ(stopped->result, "");
  EXPECT_FALSE(stopped->usage.cost_usd);

  for (const char* other : {"Built the project.", "", "{\"result\": \"no subtype\"}", "[1, 2]", "{\"subtype\": 1, \"is_error\": false}",
                            "{\"subtype\":\"success\",\"is_error\":false} and more", "{ cut short"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_claude_result(other));
  }
}

// claude runs: the JSON result's text is the log; plain text stays as before; the per-run budget.
class ClaudeRuns : public ::testing::Test {
 protected:
  ~ClaudeRuns() override {
    while (!env_.empty()) env_.pop_back();
  }
  void set(const std::string& knob, std::string value) { env_.emplace_back("FAKE_CLAUDE_" + knob, std::move(value)); }

  testing::ToolBin bin_{"claude"};
  ScopedEnv path_{"PATH", bin_.path().string()};
  TempDir root_;
  fs::path record_ = root_ / "claude.calls";
  ScopedEnv record_env_{"FAKE_CLAUDE_RECORD", record_.string()};
  std::list<ScopedEnv> env_;
  testing::ScopedCapture capture_;
};

TEST_F(ClaudeRuns, OutcomesWithJsonAndPlainText) {
  const std::string long_result(2500, 'r');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::optional<double> budget;
    bool success;
    std::string outcome;
    std::string log;
    std::optional<double> cost;
  };
  const Case cases[] = {
      {"plain text is no result", {{"STDOUT", "Built the project."}}, std::nullopt, false, "failed",
       "Exit 0\n\nBuilt the project.\nclaude CLI printed no result object", std::nullopt},
      {"JSON result",
       {{"STDOUT", R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","total_cost_usd":0.25})"}},
       std::nullopt, true, "ok", "Done.", 0.25},
      {"JSON result cut to 2000",
       {{"STDOUT", R"({"subtype":"success","is_error":false,"result":")" + long_result + R"("})"}}, std::nullopt, true, "ok",
       std::string(2000, 'r'), std::nullopt},
      {"JSON result of a failed run",
       {{"EXIT", "1"}, {"STDERR", "oops"}, {"STDOUT", R"({"subtype":"error_during_execution","is_error":true,"result":"Gave up."})"}},
       std::nullopt, false, "failed", "Exit 1\noops\nGave up.", std::nullopt},
      {"stopped by the per-run budget",
       {{"EXIT", "1"}, {"STDOUT", R"({"subtype":"error_max_budget_usd","is_error":true,"total_cost_usd":0.51})"}}, 0.5, false,
       "budget", "Claude build stopped: the per-build budget of $0.50 (build_budget_usd) was reached after $0.51\n", 0.51},
      {"stopped by the turn limit, not the budget",
       {{"EXIT", "1"}, {"STDOUT", R"({"subtype":"error_max_turns","is_error":true,"result":null,"total_cost_usd":0.3})"}}, 0.5,
       false, "failed", "Exit 1\n\nerror_max_turns", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    fs::remove(record_);
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    ClaudeRunOptions options;
    options.max_budget_usd = c.budget;
    const ClaudeRun run = run_claude(root_ / "p", "Build it", options);
    EXPECT_EQ(run.success, c.success);
    EXPECT_EQ(run_end_name(run.end), c.outcome);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.usage.cost_usd, c.cost);
    const auto calls = testing::read_calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> args = {"--dangerously-skip-permissions", "--max-turns", "50", "--output-format", "json"};
    if (c.budget) args.insert(args.end(), {"--max-budget-usd", "0.5"});
    args.insert(args.end(), {"-p", "--", "Build it"});
    EXPECT_EQ(calls[0].args, args);
  }
}

}  // namespace
}  // namespace quorvane::agent

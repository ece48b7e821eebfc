// The test gate's pieces: finding a project's tests and running them.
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

}  // namespace
}  // namespace quorvane::agent

// The test gate's pieces: finding a project's tests and running them.
#include "agent/pipeline/test_gate.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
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

// Each row gives the files of a small project and the command expected from them. A row holding
// files for two rules pins their order, since only the earlier rule's command may come back.
TEST(TestGate, DetectsTheTestCommandByTheFirstRuleThatMatches) {
  // This is valid JSON with a non-empty scripts.test, so checking that the key exists is not
  // enough: the content itself has to be recognised as no test. The raw string keeps the
  // backslashes, which JSON needs to escape the inner quotes.
  const std::string placeholder = R"({"scripts": {"test": "echo \"Error: no test specified\" && exit 1"}})";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string command;  // empty: none
  };
  // The near misses matter as much as the hits: "testing:" only begins like the target, and "test
  // := 1" has a colon after the name but sets a variable. Neither may yield make test.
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
    // A new directory for each row keeps one row's files from matching a rule in the next.
    TempDir dir;
    for (const auto& [file, content] : c.files) {
      // Names such as tests/test_app.py need their directory first. For a plain name the parent is
      // the temporary directory itself, and the call does nothing.
      fs::create_directories((dir / file).parent_path());
      write_file(dir / file, content);
    }
    const auto found = detect_test_command(dir.path());
    EXPECT_EQ(found ? found->shown() : "", c.command);
  }
}

// The gate reads only plain files below the project: a link (to a host file, to a file that blocks),
// a FIFO or a file too large is as good as missing, and nothing blocks.
TEST(TestGate, ReadsOnlyPlainFilesBelowTheProject) {
  // Each host file would satisfy a rule if it were read, so an empty result shows that the link
  // was not followed. test_host.py does the same for the linked tests/ directory.
  TempDir host;
  write_file(host / "package.json", R"({"scripts": {"test": "node host.js"}})");
  write_file(host / "Makefile", "test:\n\t./t.sh\n");
  write_file(host / "composer.json", R"({"require-dev": {"phpunit/phpunit": "^10"}})");
  write_file(host / "test_host.py", "");
  struct Case {
    const char* name;
    // Some makers capture host by reference, so host has to be declared before the table and
    // outlive it.
    std::function<void(const fs::path& project)> make;
  };
  const Case cases[] = {
      {"package.json links to a host file",
       [&](const fs::path& p) { fs::create_symlink(host / "package.json", p / "package.json"); }},
      {"package.json links to /proc/kmsg", [](const fs::path& p) { fs::create_symlink("/proc/kmsg", p / "package.json"); }},
      {"package.json is a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo((p / "package.json").c_str(), 0600), 0); }},
      {"package.json is too large",
       [](const fs::path& p) {
         // 2 << 20 is 2,097,152 filler bytes. The JSON around them is well formed and names a real
         // test script, so size alone is what rules the file out.
         write_file(p / "package.json", R"({"scripts": {"test": "jest"}, "x": ")" + std::string(2 << 20, 'x') + "\"}");
       }},
      {"Makefile links to a host file", [&](const fs::path& p) { fs::create_symlink(host / "Makefile", p / "Makefile"); }},
      {"composer.json links to a host file",
       [&](const fs::path& p) { fs::create_symlink(host / "composer.json", p / "composer.json"); }},
      {"tests/ links to a host directory", [&](const fs::path& p) { fs::create_directory_symlink(host.path(), p / "tests"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A failed ASSERT inside a maker leaves only that lambda; the loop still goes on to the checks
    // below.
    c.make(dir.path());
    const auto started = std::chrono::steady_clock::now();
    const auto found = detect_test_command(dir.path());
    EXPECT_EQ(found ? found->shown() : "", "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the gate blocked";
  }
}

// Test runs against real make and sh, without a sandbox (set up elsewhere).
class TestRuns : public ::testing::Test {
 protected:
  // Overwrites both files, so one test can call it again and again to swap the script while the
  // make command stays the same. The script sets its own PATH to find tools such as head, tr and
  // sleep.
  void project(const std::string& test_script) {
    write_file(dir_ / "Makefile", "test:\n\t/bin/sh ./test.sh\n");
    write_file(dir_ / "test.sh", "PATH=/usr/bin:/bin\n" + test_script);
  }
  TempDir dir_;
  // Built by hand, so the run tests do not depend on detection.
  const TestCommand make_test_{{"make", "test"}, "Makefile test target"};
};

TEST_F(TestRuns, PassFailTimeOutAndMissingProgram) {
  project("echo ok\n");
  TestRun run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::passed);
  EXPECT_EQ(run.summary, "make test");

  // The script exits with 1, but make reports a failed recipe with its own status 2, hence "exit
  // 2" in the summary. The summary also has to pick the FAIL line over the ordinary line before it
  // and the stderr line after it.
  project("echo 'add 2 3 = 5'\necho 'FAIL: add 2 3 gave -1' \necho 'detail on stderr' >&2\nexit 1\n");
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  // The verdict is failed both for tests that fail and for a program that cannot start; runnable
  // tells the two apart.
  EXPECT_TRUE(run.runnable);
  EXPECT_EQ(run.summary, "make test (exit 2): FAIL: add 2 3 gave -1");
  // The two stdout lines must stay adjacent and in order. The stderr line is looked for
  // separately, so its place among them is left open.
  EXPECT_NE(run.output.find("add 2 3 = 5\nFAIL: add 2 3 gave -1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("detail on stderr"), std::string::npos) << run.output;

  // A flood of output is kept bounded: only its tail stays.
  project("head -c 3000000 /dev/zero | tr '\\0' x\necho\necho 'FAIL: last words'\nexit 1\n");
  // The script writes 3,000,000 bytes without a newline, then ends that line so that the FAIL text
  // starts its own. At most 2000 bytes of it all may be kept.
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_LE(run.output.size(), 2000u);

  project("sleep 30\n");
  // The limit of 2 seconds is far below the script's 30, so the limit ends the run, and that
  // counts as a failure.
  run = run_project_tests(CodingToolSetup{}, dir_.path(), make_test_, 2s);
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_EQ(run.summary, "make test timed out after 2 seconds");

  run = run_project_tests(CodingToolSetup{}, dir_.path(), TestCommand{{"no-such-test-runner-xyz"}, "x"});
  EXPECT_EQ(run.verdict, TestRun::Verdict::failed);
  EXPECT_FALSE(run.runnable);
  EXPECT_EQ(run.summary, "no-such-test-runner-xyz cannot run: no-such-test-runner-xyz is not installed");
}

// A Composer project's own vendor/bin/phpunit runs from the project's directory, wherever the agent
// runs from, sandboxed or not.
TEST_F(TestRuns, ComposersOwnPhpunitRunsFromTheProject) {
  write_file(dir_ / "composer.json", R"({"require-dev": {"phpunit/phpunit": "^10"}})");
  fs::create_directories(dir_ / "vendor" / "bin");
  // The output path is relative, so the file lands in whatever directory the script runs in. That
  // makes it the proof of the working directory, read back at the end.
  write_file(dir_ / "vendor" / "bin" / "phpunit", "#!/bin/sh\necho ran >>phpunit-ran.txt\necho 'OK (1 test)'\n");
  // Together these bits are 0755; without execute permission the script could not be started
  // directly.
  fs::permissions(dir_ / "vendor" / "bin" / "phpunit",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec);
  // Execute permission on a directory lets others pass through to the files below, without which
  // the script's own bits would not help them. The add option keeps the bits already set.
  fs::permissions(dir_.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  const auto command = detect_test_command(dir_.path());
  // An ASSERT, because the command is dereferenced from here on.
  ASSERT_TRUE(command);
  ASSERT_EQ(command->shown(), "vendor/bin/phpunit");
  TempDir agent;
  fs::permissions(agent.path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  for (const char* sandbox : {"off", "bwrap"}) {
    SCOPED_TRACE(sandbox);
    const CodingToolSetup tool = plan_coding_tool({agent.path()}, agent / "sandbox-runs", sandbox);
    const TestRun run = run_project_tests(tool, dir_.path(), *command);
    EXPECT_EQ(run.verdict, TestRun::Verdict::passed) << run.summary;
  }
  // One line per pass of the loop, as the script appends. Two lines show that the sandboxed run
  // also wrote to the real project directory.
  EXPECT_EQ(testing::read_file(dir_ / "phpunit-ran.txt"), "ran\nran\n");
}

TEST_F(TestRuns, RepairRequestCarriesTheFailureAndTheRules) {
  TestRun failed;
  failed.output = "FAIL: add 2 3 gave -1";
  // The checks read the final prompt, after both functions have added their parts, so they also
  // pin the order in which those parts join.
  const std::string request = full_build_prompt(repair_request("Build an adder.", make_test_, failed));
  // The output was set without a final newline, yet one has to follow it, so that the next part
  // starts on a line of its own.
  EXPECT_NE(request.find("Test command: make test\nThe end of its output:\nFAIL: add 2 3 gave -1\n"), std::string::npos);
  EXPECT_NE(request.find("Do not delete, skip or weaken any test"), std::string::npos);
  EXPECT_NE(request.find("The original request:\nBuild an adder.\n\nImportant:\n"), std::string::npos);
  // The prompt ends exactly here, with no newline after the last rule.
  EXPECT_TRUE(request.ends_with("- Run any tests or verification before finishing"));
}

}  // namespace
}  // namespace quorvane::agent

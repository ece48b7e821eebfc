// --check's coding CLI lines: the installed version against the tested list, and the contract run in
// the real build sandbox against the check's own loopback stand-in API, with CLIs that keep or break it.
#include "agent/ops/check_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/coding_cli_versions.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using Verdict = CheckResult::Verdict;
using testing::ScopedEnv;
using testing::TempDir;

// Both directions of a pair are tried for 2.1.328 and 2.1.351, and equal versions are older in
// neither, so the comparison is strict.
TEST(CliVersion, OlderVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  // Parts compare as numbers: 2.1.9 is older than 2.1.10, though as text "9" sorts after "1". A
  // missing part counts as zero, so 2.1 and 2.1.0 are equal, and 2.99.99 is older than 3 because
  // the first part decides.
  const Case cases[] = {
      {"2.1.328", "2.1.351", true}, {"2.1.351", "2.1.328", false}, {"2.1.9", "2.1.10", true},
      {"2.1.328", "2.1.328", false}, {"2.1", "2.1.0", false},      {"2.1.0", "2.1", false},
      {"2.99.99", "3", true},        {"10.0.0", "9.9.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(older_version(c.a, c.b), c.older) << c.a << " < " << c.b;
}

TEST(CliVersion, AgainstTheTestedList) {
  // The first and last entries serve as the range's ends, so the tested list must stay in
  // ascending order.
  const std::string oldest(CODING_CLI_TESTED_VERSIONS.front()), newest(CODING_CLI_TESTED_VERSIONS.back());
  const std::string range = "(" + oldest + " to " + newest + ")";
  struct Case {
    std::string line;
    Verdict verdict;
    std::string detail;  // the line's detail starts with it
  };
  // The fixed versions rest on the list's content: 2.1.340 must lie between its ends without being
  // an entry, or the detail would say "is tested", and 2.1.0 must stay below the oldest. Adding a
  // version to the list can mean changing these cases.
  const Case cases[] = {
      {oldest + " (Claude Code)", Verdict::ok, oldest + " is tested"},
      {newest + " (Claude Code)\n", Verdict::ok, newest + " is tested"},
      {"2.1.340 (Claude Code)", Verdict::ok, "2.1.340 lies within the tested range " + range},
      {"2.1.0 (Claude Code)", Verdict::warn, "2.1.0 is outside the tested range " + range},
      {"99.0.0 (Claude Code)", Verdict::warn, "99.0.0 is outside the tested range " + range},
      {"Claude Code", Verdict::warn, "'Claude Code' names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CheckResult r = check_cli_version(c.line);
    EXPECT_EQ(r.name, "claude version");
    EXPECT_EQ(r.verdict, c.verdict);
    EXPECT_TRUE(r.detail.starts_with(c.detail)) << r.detail;
    // A suggested fix comes with a warning and is absent from an ok line, so the two must agree in
    // both directions.
    EXPECT_EQ(r.fix.empty(), c.verdict == Verdict::ok) << r.fix;
  }
}

// Every path below `root`, to show that the check left nothing behind.
std::set<std::string> tree(const fs::path& root) {
  // A set makes two snapshots comparable, since directory iteration has no fixed order. It holds
  // paths only: a created or removed file shows up, a rewritten one does not.
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(entry.path().string());
  return out;
}

// An agent's layout beside a bin directory holding the `claude` under test.
class CliContract : public ::testing::Test {
 protected:
  CliContract() {
    fs::create_directories(root_ / "agent");
    fs::create_directories(root_ / "bin");
    // A root agent's builds run as a user of their own, which must reach the tool and the agent.
    fs::permissions(root_.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    // Without an option, permissions() replaces the whole mode, so bin ends up as 0755 whatever
    // the umask was. The root above only gains the execute bits, enough to pass through it but not
    // to list it.
    fs::permissions(root_ / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // Only the agent directory exists so far. The projects directory, state file and skill file
    // are just named here, so a check that left one of them behind would show in the tree
    // comparison.
    paths_.base_dir = root_ / "agent";
    paths_.projects_dir = root_ / "agent" / "projects";
    paths_.state_file = root_ / "agent" / "state.json";
    paths_.skill_file = root_ / "skill.md";
  }

  // Each call overwrites the previous script, which lets one fixture serve a whole table of cases;
  // the mode is set explicitly so that the script can be executed.
  void install(const std::string& script) {
    testing::write_file(root_ / "bin" / "claude", script);
    ::chmod((root_ / "bin" / "claude").c_str(), 0755);
  }

  TempDir root_{"quorvane-check-cli"};
  Paths paths_;
};

// The verdict separates two kinds of breakage: a plain run that does not succeed is a failure,
// while a run that succeeds but is misread afterwards is a warning listing each mismatch.
TEST_F(CliContract, CliThatBreaksIt) {
  struct Case {
    const char* name;
    std::string script;
    Verdict verdict;
    std::vector<std::string> said;
  };
  // Exit status 0 is not enough: the second script prints "hello" and exits cleanly, yet fails for
  // want of a result object. The third prints a well-formed success with 0 input tokens, so the
  // comparison with the API's 1234 is what exposes it.
  const Case cases[] = {
      {"fails every run", "#!/bin/sh\necho 'boom: no such model' >&2\nexit 1\n", Verdict::fail,
       {"a plain run in the build sandbox did not succeed (failed: exit 1: boom: no such model)"}},
      {"prints no result object", "#!/bin/sh\necho hello\n", Verdict::fail,
       {"a plain run in the build sandbox did not succeed (failed: exit 0 without a result object)"}},
      // Succeeds without asking the API: no tokens, no budget stop, no refused key.
      {"never asks the API",
       "#!/bin/sh\necho '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"hi\","
       "\"total_cost_usd\":0,\"usage\":{\"input_tokens\":0}}'\n",
       Verdict::warn,
       {"a reply's tokens read as 0 input, not the API's 1234", "a run over its budget ended as ok, not as a budget stop",
        "a refused key ended as ok, not as the model API unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(c.script);
    // The fake comes first and so hides any installed claude; the system directories stay on the
    // path for the shell and its tools. The old PATH returns at the end of each round.
    const ScopedEnv path("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    // Taken after install(), so the script itself belongs to the expected tree.
    const auto before = tree(root_.path());
    const CheckResult r = check_cli_contract(paths_);
    EXPECT_EQ(r.name, "claude contract");
    EXPECT_EQ(r.verdict, c.verdict) << r.detail;
    for (const auto& part : c.said) EXPECT_NE(r.detail.find(part), std::string::npos) << r.detail;
    EXPECT_FALSE(r.fix.empty());
    EXPECT_EQ(tree(root_.path()), before);
  }
}

// The real CLI of every tested version keeps the contract (label real-cli).
class RealCliContract : public CliContract, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(RealCliContract, Keeps) {
  const std::string dir = "/opt/quorvane/claude-code-" + std::string(GetParam());
  // A missing binary fails the test instead of skipping it, so an incomplete setup cannot pass for
  // a kept contract.
  ASSERT_EQ(::access((dir + "/claude").c_str(), X_OK), 0) << dir << "/claude is missing: run scripts/setup";
  const ScopedEnv path("PATH", dir + ":/usr/bin:/bin");
  const CheckResult r = check_cli_contract(paths_);
  EXPECT_EQ(r.verdict, Verdict::ok) << r.detail;
  EXPECT_TRUE(r.detail.starts_with("in the build sandbox against a loopback stand-in API: a success, a budget stop "
                                   "and a refused key read as expected"))
      << r.detail;
}

INSTANTIATE_TEST_SUITE_P(CodingCli, RealCliContract, ::testing::ValuesIn(CODING_CLI_TESTED_VERSIONS),
                         [](const ::testing::TestParamInfo<std::string_view>& tested) {
                           // Test names may hold only letters, digits and underscores, so 2.1.328
                           // becomes v2_1_328.
                           std::string name = "v" + std::string(tested.param);
                           for (char& ch : name)
                             if (ch == '.') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace quorvane::agent

// The real coding CLI against the stand-in stack's Messages API: it builds the word-frequency project,
// repairs it, applies an instruction, and stops on its turn limit and on its budget. Never reaches the
// network: the CLI's base URL is the stack on loopback and its non-essential traffic is off.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scripted_model.hpp"
#include "stack.hpp"
#include "quorvane/coding_cli_versions.hpp"
#include "stack_thread.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::devstack {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The newest tested version, where scripts/setup installs it, unless QUORVANE_REAL_CLAUDE names another.
std::string real_claude() {
  const char* set = std::getenv("QUORVANE_REAL_CLAUDE");
  return set && *set ? set
                     : "/opt/quorvane/claude-code-" + std::string(CODING_CLI_TESTED_VERSIONS.back()) + "/claude";
}

// A work directory outside /tmp (the CLI keeps its own files below /tmp), owned by whoever runs the CLI.
class RealCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(claude_.c_str(), X_OK), 0)
        << "the real coding CLI is not installed at " << claude_
        << " (scripts/setup installs it; QUORVANE_REAL_CLAUDE names another place)";
    std::string pattern = (fs::path(QUORVANE_TEST_WORK_ROOT) / "real-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
    work_ = pattern;
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(work_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!work_.empty()) fs::remove_all(work_, ignored);
  }

  // A directory for a project, empty, that the CLI's user may write.
  fs::path project(const std::string& name) {
    const fs::path dir = work_ / name;
    fs::create_directories(dir);
    hand_over();
    return dir;
  }

  // One run as the agent starts it; returns the result object.
  Json claude(const fs::path& dir, const std::string& prompt, std::vector<std::string> options = {}) {
    std::vector<std::string> argv;
    if (::geteuid() == 0)  // the CLI refuses to skip permissions as root outside a sandbox
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(claude_);
    for (const char* a :
         {"-p", "--dangerously-skip-permissions", "--output-format", "json", "--max-turns", "50"})
      argv.emplace_back(a);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("--");
    argv.push_back(prompt);
    quorvane::testing::ProgramOptions run;
    run.cwd = dir;
    run.limit = std::chrono::seconds(120);
    run.env = {"PATH=/usr/bin:/bin",
               "HOME=" + (work_ / "home").string(),
               "LANG=C.UTF-8",
               "ANTHROPIC_BASE_URL=" + stack_.url(),
               "ANTHROPIC_API_KEY=" + testing::test_options().model_key,
               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
               "DISABLE_AUTOUPDATER=1",
               "CLAUDE_CODE_MAX_RETRIES=0"};
    const auto result = quorvane::testing::run_program(argv, run);
    last_status_ = result.status;
    hand_over();
    try {
      return json::parse(result.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no result object; exit " << result.status << "\nstdout: " << result.out
                    << "\nstderr: " << result.err;
      return Json::object();
    }
  }

  // The test's shell in the project: the project's own test.
  static int run_test(const fs::path& dir) {
    quorvane::testing::ProgramOptions run;
    run.cwd = dir;
    run.env = {"PATH=/usr/bin:/bin"};
    run.merge_err = true;
    return quorvane::testing::run_program({"/bin/sh", "./test.sh"}, run).status;
  }

  int last_status_ = -1;

 private:
  void hand_over() {
    if (::geteuid() != 0) return;
    for (const auto& entry : fs::recursive_directory_iterator(work_))
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << entry.path();
    ASSERT_EQ(::chown(work_.c_str(), kNobody, kNobody), 0);
  }

  std::string claude_ = real_claude();
  testing::StackThread stack_;
  fs::path work_;
};

Json sum_model_usage(const Json& result) {
  Json sum{
      {"inputTokens", 0}, {"outputTokens", 0}, {"cacheReadInputTokens", 0}, {"cacheCreationInputTokens", 0}};
  for (const auto& usage : result.value("modelUsage", Json::object()))
    for (auto it = sum.begin(); it != sum.end(); ++it)
      *it = it->get<std::int64_t>() + usage.value(it.key(), std::int64_t{0});
  return sum;
}

TEST_F(RealCli, BuildsTheProjectRepairsItsTestAndAppliesAnInstruction) {
  const fs::path dir = project("word-counter");
  struct Step {
    std::string name;
    std::string prompt;
    int test_status;  // of ./test.sh afterwards
    std::string changes;
  };
  const std::string build_prompt = spec_for_skill("Shell")["build_prompt"];
  const std::vector<Step> steps{
      {"build", build_prompt, 1, ""},
      {"repair",
       "The project in the current directory was built for the request below, but its tests fail.\n\n"
       "The original request:\n" +
           build_prompt,
       0, ""},
      {"instruction starting with a dash", "- add a dark mode\n- fix the footer", 0, "- - add a dark mode\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const Json result = claude(dir, step.prompt);
    EXPECT_EQ(last_status_, 0);
    EXPECT_EQ(result.value("subtype", ""), "success");
    EXPECT_EQ(result.value("is_error", true), false) << result.value("result", "");
    EXPECT_EQ(result.value("num_turns", 0), 2) << "a tool call, then the final text";
    const Json usage = result.value("usage", Json::object());
    EXPECT_EQ(usage.value("input_tokens", 0), 2 * kTurnUsage.input_tokens);
    EXPECT_EQ(usage.value("output_tokens", 0), 2 * kTurnUsage.output_tokens);
    EXPECT_EQ(usage.value("cache_read_input_tokens", 0), 2 * kTurnUsage.cache_read_input_tokens);
    EXPECT_EQ(usage.value("cache_creation_input_tokens", 0), 2 * kTurnUsage.cache_creation_input_tokens);
    for (const char* file : {"README.md", "wordfreq.sh", "test.sh", "Makefile", ".gitignore"})
      EXPECT_TRUE(fs::exists(dir / file)) << file;
    EXPECT_EQ(run_test(dir), step.test_status);
    if (step.changes.empty())
      EXPECT_FALSE(fs::exists(dir / "CHANGES.md"));
    else
      EXPECT_EQ(quorvane::testing::read_file(dir / "CHANGES.md"), step.changes);
  }
}

TEST_F(RealCli, StopsOnItsTurnLimitAndOnItsBudget) {
  struct Case {
    std::string skill;
    std::vector<std::string> options;
    std::string subtype;
    std::string reason;
    ModelUsage usage;  // summed over the models of the run
  };
  const std::vector<Case> cases{
      {"Shell that never stops",
       {"--max-turns", "2"},
       "error_max_turns",
       "Reached maximum number of turns (2)",
       ModelUsage{2 * kTurnUsage.input_tokens, 2 * kTurnUsage.output_tokens,
                  2 * kTurnUsage.cache_read_input_tokens, 2 * kTurnUsage.cache_creation_input_tokens}},
      {"Shell that costs a fortune",
       {"--max-budget-usd", "0.5"},
       "error_max_budget_usd",
       "Reached maximum budget ($0.5)",
       kFortuneUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    // The skill's words reach the CLI through the project description's build prompt, as in the agent.
    const Json result =
        claude(project(c.skill.substr(11)), spec_for_skill(c.skill)["build_prompt"], c.options);
    EXPECT_EQ(last_status_, 1);
    EXPECT_EQ(result.value("subtype", ""), c.subtype);
    EXPECT_EQ(result.value("is_error", false), true);
    EXPECT_EQ(result.value("errors", Json::array()), Json::array({c.reason}));
    EXPECT_EQ(sum_model_usage(result),
              (Json{{"inputTokens", c.usage.input_tokens},
                    {"outputTokens", c.usage.output_tokens},
                    {"cacheReadInputTokens", c.usage.cache_read_input_tokens},
                    {"cacheCreationInputTokens", c.usage.cache_creation_input_tokens}}));
  }
}

}  // namespace
}  // namespace quorvane::devstack

// The test gate and the budgets on the real agent: a claude that writes a project whose test fails,
// repairs it (or not) when asked, and reports its cost as a JSON result object; real make runs the
// project's test in the build sandbox; the ledger, --status and telemetry carry the costs.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes an adder with a bug and its test; asked to repair, fixes it when FAKE_CLAUDE_GATE_FIX=1.
// FAKE_CLAUDE_GATE_NO_TESTS=1 writes a project without tests. Prints a result object costing
// FAKE_CLAUDE_GATE_COST dollars. (Knobs named FAKE_CLAUDE_* pass the sandbox's allow-list.)
constexpr const char* kClaude = R"(#!/bin/sh
PATH="${PATH:+$PATH:}/usr/bin:/bin"
prompt=
while [ $# -gt 0 ]; do
  case $1 in --) prompt=${2-}; break ;; esac
  shift
done
case $prompt in
  *"but its tests fail"*)
    [ "${FAKE_CLAUDE_GATE_FIX-}" = 1 ] && printf '#!/bin/sh\necho $(($1 + $2))\n' >add.sh
    text="Repaired add.sh." ;;
  *)
    printf '# Adder\n' >README.md
    if [ "${FAKE_CLAUDE_GATE_NO_TESTS-}" != 1 ]; then
      printf '#!/bin/sh\necho $(($1 - $2))\n' >add.sh
      printf 'test:\n\t/bin/sh ./test.sh\n' >Makefile
      printf 'got=$(/bin/sh ./add.sh 2 3)\n[ "$got" = 5 ] && { echo "PASS: add"; exit 0; }\necho "FAIL: add 2 3 gave $got, want 5"\nexit 1\n' >test.sh
    fi
    text="Built the adder." ;;
esac
printf '{"type":"result","subtype":"success","is_error":false,"result":"%s","num_turns":3,"total_cost_usd":%s,"duration_ms":1200,"usage":{"input_tokens":100,"output_tokens":40,"cache_read_input_tokens":1000,"cache_creation_input_tokens":10}}\n' "$text" "${FAKE_CLAUDE_GATE_COST:-0.25}"
)";

// The agent's PATH holds only the install's tool directory, so real make is reached through this
// script. exec passes on make's own exit status, such as 2 for a failed recipe.
constexpr const char* kMake = "#!/bin/sh\nexec /usr/bin/make \"$@\"\n";

// Declared ahead because the two types need each other: the fixture takes GateCase as its
// parameter, and GateCase holds callbacks that take the fixture.
struct GateCase;

// The agent against loopback peers; a case reaches its parts.
class GateEndToEnd : public ::testing::TestWithParam<GateCase> {
 public:
  // Runs before the test body, so a case's env and its own claude replace what is set here.
  void SetUp() override {
    agent.env["PROJECTS_API_URL"] = backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = model.url();
    agent.env["WS_URL"] = link->base_url();
    agent.env["SENTRY_DSN"] = sentry.dsn();
    agent.add_tool("claude", kClaude);
    agent.add_tool("make", kMake);
  }

  // Signals only after the idle message, so that SIGTERM does not cut a build short. The checks
  // are EXPECTs because ASSERT cannot be used in a function that returns a value; the agent is
  // stopped even if the message never came.
  AgentResult stop_when_idle() {
    EXPECT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 60s)) << agent.output();
    agent.signal(SIGTERM);
    AgentResult result = agent.finish();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
  }

  // Parses the file anew on each call, one JSON object a line. A ledger that does not exist gives
  // an empty list, while a line that is not JSON throws and fails the test.
  std::vector<Json> ledger() {
    std::vector<Json> out;
    std::ifstream in(agent.agent_dir() / "ledger.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // "stage outcome" of every ledger line.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : ledger()) out.push_back(e["stage"].get<std::string>() + " " + e["outcome"].get<std::string>());
    return out;
  }

  bool published() { return fs::exists(agent.remotes() / "quorvane-systems" / "go-demo-skill.git"); }

  // Members are destroyed in reverse order: the agent, declared last, is killed and reaped before
  // the peers it talks to go away.
  FakeBackend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  AgentInstall agent;
};

const std::string kUrl = "git@github.com:quorvane-systems/go-demo-skill.git";
// The buggy adder subtracts, so 2 and 3 give 2 - 3 = -1. test.sh then exits with 1, which make
// turns into its own exit status 2.
const std::string kFailed = "make test (exit 2): FAIL: add 2 3 gave -1, want 5";

// One run of the agent: its settings and skills, the state record that ends the run, and what the
// backend, the ledger and the remotes hold afterwards. What a case checks beyond that is its own.
struct GateCase {
  const char* name;
  std::map<std::string, std::string> env = {};
  std::optional<std::string> claude = {};  // a claude of the case's own instead of kClaude
  std::vector<std::string> skills = {};
  std::pair<const char*, const char*> awaited;  // the state record ("completed", "Go") the run waits for
  // An unset optional skips the check, which differs from an empty list: that would demand that no
  // line was posted. The same goes for stages.
  std::optional<std::vector<std::string>> log_lines = {};  // the backend's lines, exactly
  std::optional<std::vector<std::string>> stages = {};     // "stage outcome" of each ledger line
  std::optional<bool> published = {};
  std::vector<std::string> output = {};  // what the agent's output holds
  // Once the agent runs, before the awaited record, and once it stopped.
  std::function<void(GateEndToEnd&)> while_running = [](GateEndToEnd&) {};
  // Both callbacks default to a function that does nothing, so Run can call them without a test;
  // calling an empty std::function would throw.
  std::function<void(GateEndToEnd&, const AgentResult&)> afterwards = [](GateEndToEnd&, const AgentResult&) {};
};

// The amounts come from the Go build: its spec costs 0.0105 and claude's default cost is 0.25,
// together 0.2605, printed as $0.26. That is above the 0.20 limit the case sets.
const std::string kPaused =
    "[WARNING] portfolio-agent: Daily budget reached: $0.26 spent today (UTC) of $0.20 (daily_budget_usd); "
    "no new build starts until 00:00 UTC";

// Must stay below kUrl and kFailed, whose text it copies: these strings are built at start-up in
// the order of their definitions.
const GateCase kCases[] = {
    {.name = "FailingTestIsRepairedInTheFirstRoundAndPublished",
     .env = {{"FAKE_CLAUDE_GATE_FIX", "1"}},
     .skills = {"Go"},
     .awaited = {"completed", "Go"},
     .log_lines = std::vector<std::string>{"Spec generated: Go Demo", "Tech stack: Go, Make", "Starting Claude CLI build...",
                                           "Tests failed: " + kFailed, "Tests passed (round 1 of 2): make test",
                                           "Build completed, initializing git repo", "Pushing to GitHub...",
                                           "Published to GitHub: " + kUrl},
     .stages = std::vector<std::string>{"spec ok", "build ok", "test failed", "repair ok", "test ok"},
     .published = true,
     .output = {"repair round 1 of 2"},
     .afterwards =
         [](GateEndToEnd& t, const AgentResult&) {
           ASSERT_EQ(t.backend.updates().size(), 1u);
           // The build log is the result object's text, not the JSON around it.
           EXPECT_EQ(t.backend.updates()[0]["build_log"], "Built the adder.");

           // Entry 0 is the spec, priced from the model's default 1000 and 500 tokens, and entry 1
           // the build, whose cost is taken as claude reported it.
           const auto entries = t.ledger();
           EXPECT_EQ(entries[0]["input_tokens"], 1000);
           EXPECT_DOUBLE_EQ(entries[0]["cost_usd"].get<double>(), 0.0105);  // 1000 in, 500 out at list prices
           EXPECT_EQ(entries[1]["project"], "go-demo-skill");
           EXPECT_EQ(entries[1]["cache_read_tokens"], 1000);
           EXPECT_DOUBLE_EQ(entries[1]["cost_usd"].get<double>(), 0.25);

           const auto transactions = t.sentry.items("transaction");
           ASSERT_EQ(transactions.size(), 1u);
           // The spec, the build and one repair add up: 0.0105 + 0.25 + 0.25 = 0.5105. So do the
           // tokens: 1000 + 100 + 100 = 1200 in and 500 + 40 + 40 = 580 out.
           EXPECT_DOUBLE_EQ(transactions[0]["measurements"]["cost_usd"]["value"].get<double>(), 0.5105);
           EXPECT_EQ(transactions[0]["measurements"]["input_tokens"]["value"], 1200.0);
           EXPECT_EQ(transactions[0]["measurements"]["output_tokens"]["value"], 580.0);

           // A second process on the same install after the agent has stopped, so the totals must
           // come from what the agent left on disk.
           const AgentResult status = t.agent.run({"--status"});
           EXPECT_EQ(status.exit_status, 0) << status.output;
           // Both claude calls report 1000 cache reads and 10 cache writes, hence 2000 and 20. The
           // cost 0.5105 is shown rounded to cents.
           EXPECT_NE(status.output.find("  Go                                  $0.51      $0.51  1200 in, 580 out, 2000 cache read, 20 cache write\n"),
                     std::string::npos) << status.output;
           EXPECT_NE(status.output.find("  total                               $0.51      $0.51"), std::string::npos) << status.output;
           const AgentResult as_json = t.agent.run({"--status", "--json"});
           const Json costs = Json::parse(as_json.output)["costs"];
           EXPECT_DOUBLE_EQ(costs["total"]["all_time_usd"].get<double>(), 0.5105);
           EXPECT_EQ(costs["skills"][0]["skill"], "Go");
         }},
    {.name = "TestsThatStayRedFailTheBuildUnderTheGate",
     .skills = {"Go"},
     .awaited = {"failed", "Go"},
     .stages = std::vector<std::string>{"spec ok", "build ok", "test failed", "repair ok", "test failed", "repair ok",
                                        "test failed"},
     .published = false,
     .output = {"Not publishing go-demo-skill: its tests fail (publish_gate=tests)"},
     .afterwards =
         [](GateEndToEnd& t, const AgentResult&) {
           // Without FAKE_CLAUDE_GATE_FIX the repairs leave add.sh as it is, so the first test run
           // and both rounds fail alike. Seven lines result: three opening ones, three about
           // tests, one for the failed build.
           const auto lines = t.backend.log_lines();
           ASSERT_EQ(lines.size(), 7u);
           EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end() - 1),
                     (std::vector<std::string>{"Tests failed: " + kFailed, "Tests failed (round 1 of 2): " + kFailed,
                                               "Tests failed (round 2 of 2): " + kFailed}));
           EXPECT_TRUE(lines.back().starts_with("Build FAILED: ")) << lines.back();
           ASSERT_EQ(t.backend.updates().size(), 1u);
           const Json update = t.backend.updates()[0];
           EXPECT_EQ(update["status"], "failed");
           const std::string error = update["error_message"].get<std::string>();
           EXPECT_TRUE(error.starts_with("Tests failed after 2 repair rounds: " + kFailed + "\n")) << error;
           EXPECT_NE(error.find("FAIL: add 2 3 gave -1, want 5"), std::string::npos);
         }},
    {.name = "WarnPublishesRedTestsWithAWarning",
     .env = {{"PUBLISH_GATE", "warn"}, {"BUILD_REPAIR_ROUNDS", "1"}},
     .skills = {"Go"},
     .awaited = {"completed", "Go"},
     .log_lines = std::vector<std::string>{"Spec generated: Go Demo", "Tech stack: Go, Make", "Starting Claude CLI build...",
                                           "Tests failed: " + kFailed, "Tests failed (round 1 of 1): " + kFailed,
                                           "Build completed, initializing git repo", "Pushing to GitHub...",
                                           "Published to GitHub: " + kUrl},
     .published = true,
     .output = {"[WARNING] portfolio-agent: Publishing go-demo-skill although its tests fail (publish_gate=warn): " +
                kFailed}},
    {.name = "ProjectWithoutTestsPostsExactlyTheLinesOfOld",
     .env = {{"FAKE_CLAUDE_GATE_NO_TESTS", "1"}},
     .skills = {"Go"},
     .awaited = {"completed", "Go"},
     .log_lines = std::vector<std::string>{"Spec generated: Go Demo", "Tech stack: Go, Make", "Starting Claude CLI build...",
                                           "Build completed, initializing git repo", "Pushing to GitHub...",
                                           "Published to GitHub: " + kUrl},
     .stages = std::vector<std::string>{"spec ok", "build ok"},
     .output = {"[INFO] portfolio-agent: No tests found in go-demo-skill: publishing it as built"}},
    {.name = "PerBuildBudgetStopIsAFailedBuild",
     .env = {{"BUILD_BUDGET_USD", "0.2"}},
     .claude = "#!/bin/sh\necho '{\"subtype\":\"error_max_budget_usd\",\"is_error\":true,\"total_cost_usd\":0.21}'\n"
               "exit 1\n",
     .skills = {"Go"},
     .awaited = {"failed", "Go"},
     .stages = std::vector<std::string>{"spec ok", "build budget"},
     .published = false,
     .afterwards =
         [](GateEndToEnd& t, const AgentResult&) {
           ASSERT_EQ(t.backend.updates().size(), 1u);
           EXPECT_EQ(t.backend.updates()[0]["error_message"],
                     "Claude build stopped: the per-build budget of $0.20 (build_budget_usd) was reached after $0.21\n");
         }},
    // The day's budget is spent by the first build: the second waits, heartbeats going on, until the
    // agent's clock (started at 23:30 UTC and scaled like every wait) passes midnight.
    {.name = "DailyBudgetHoldsBuildsUntilMidnightUtc",
     .env = {{"FAKE_CLAUDE_GATE_NO_TESTS", "1"}, {"DAILY_BUDGET_USD", "0.2"}, {"QUORVANE_CLOCK_START", "2026-12-15T23:30:00Z"}},
     .skills = {"Go", "Rust"},
     .awaited = {"completed", "Rust"},
     .while_running =
         [](GateEndToEnd& t) {
           ASSERT_TRUE(t.agent.wait_for_output(kPaused, 60s)) << t.agent.output();
           const std::size_t heartbeats = t.backend.heartbeats();
           // From 23:30 to midnight is 1800 seconds on the agent's clock; at the install's time
           // scale of 0.01 that is about 18 real seconds, well inside the 60. Changing the start
           // time or the scale changes this wait.
           ASSERT_TRUE(t.agent.wait_for([&] { return t.agent.recorded("completed", "Rust"); }, 60s)) << t.agent.output();
           EXPECT_GT(t.backend.heartbeats(), heartbeats + 2);
         },
     .afterwards =
         [](GateEndToEnd& t, const AgentResult& result) {
           const auto once = result.output.find(kPaused);
           EXPECT_EQ(result.output.find(kPaused, once + 1), std::string::npos) << "said more than once";
           const auto resumed = result.output.find("Daily budget: a new UTC day has begun, builds resume");
           const auto rust = result.output.find("=== Building portfolio project for: Rust ===");
           // npos is the largest size_t and would pass the comparison below, so a missing line is
           // ruled out first.
           ASSERT_NE(resumed, std::string::npos);
           EXPECT_LT(once, resumed);
           EXPECT_LT(resumed, rust);
           for (const auto& e : t.ledger()) {
             const std::string day = e["time"].get<std::string>().substr(0, 10);
             // Go's costs belong to the day before midnight and Rust's to the day after, so the
             // second build was held back and charged to the new day.
             EXPECT_EQ(day, e["skill"] == "Go" ? "2026-12-15" : "2026-12-16") << e.dump();
           }
         }},
};

// Environment, tools and skill list are in place before start(), because the agent is spawned with
// them. The ledger, the log lines and the remotes are checked only after the process has exited.
TEST_P(GateEndToEnd, Run) {
  const GateCase& c = GetParam();
  for (const auto& [name, value] : c.env) agent.env[name] = value;
  if (c.claude) agent.add_tool("claude", *c.claude);
  agent.write_skills(c.skills);
  agent.start();
  c.while_running(*this);
  // A failed ASSERT in the callback returns only from the callback, so it is asked for here. The
  // install's destructor then kills the agent that is still running.
  if (HasFatalFailure()) return;
  const auto [state, skill] = c.awaited;
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded(state, skill); }, 60s)) << agent.output();
  const AgentResult result = stop_when_idle();

  if (c.log_lines) {
    EXPECT_EQ(backend.log_lines(), *c.log_lines);
  }
  if (c.stages) {
    EXPECT_EQ(stages(), *c.stages);
  }
  if (c.published) {
    EXPECT_EQ(published(), *c.published);
  }
  for (const auto& text : c.output) EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
  c.afterwards(*this, result);
}

std::string case_name(const ::testing::TestParamInfo<GateCase>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, GateEndToEnd, ::testing::ValuesIn(kCases), case_name);

}  // namespace
}  // namespace quorvane::testing

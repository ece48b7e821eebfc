// The real agent when the coding CLI ends on an API that is overloaded (529) or did not answer in
// time: builds pause as for a refused key and the skill stays pending; a prompt that grew too long
// fails the skill as any failed build does.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

struct PauseCase {
  const char* result;  // the stand-in's FAKE_CLAUDE_RESULT
  bool paused;
  std::string line;  // in the agent's log
};

class ApiPauseEndToEnd : public ::testing::TestWithParam<PauseCase> {
 protected:
  FakeBackend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  AgentInstall agent;
};

bool lists(const Json& state, const char* list, const std::string& skill) {
  if (!state.is_object() || !state.contains(list)) return false;
  for (const auto& s : state[list])
    if (s == skill) return true;
  return false;
}

TEST_P(ApiPauseEndToEnd, PausesOrFailsAsTheCauseSays) {
  const PauseCase& c = GetParam();
  agent.env["PROJECTS_API_URL"] = backend.url();
  agent.env["ANTHROPIC_BASE_URL"] = model.url();
  agent.env["WS_URL"] = link->base_url();
  agent.env["SENTRY_DSN"] = sentry.dsn();
  agent.env["FAKE_CLAUDE_STDOUT"] = std::nullopt;
  agent.env["FAKE_CLAUDE_RESULT"] = c.result;
  agent.env["QUORVANE_TIME_SCALE"] = "0.1";  // a pause of 30 s: long enough for --status to show it
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for_output(c.line, 30s)) << agent.output();
  if (c.paused) {
    std::string shown;
    EXPECT_TRUE(agent.wait_for(
        [&] {
          shown = agent.run({"--status"}).output;
          return shown.find("Builds paused: the model API is unavailable: ") != std::string::npos;
        },
        20s))
        << shown;
  } else {
    ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("failed", "Go"); }, 30s)) << agent.output();
  }
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const Json state = agent.state();
  EXPECT_FALSE(lists(state, "completed", "Go")) << state.dump();
  EXPECT_EQ(lists(state, "failed", "Go"), !c.paused) << state.dump();
  // A paused build is reported as such, never as a failure; a failed one never pauses builds.
  bool reported_paused = false, reported_failed = false;
  for (const auto& line : backend.log_lines()) {
    reported_paused |= line.starts_with("Build paused: the model API is unavailable: ");
    reported_failed |= line.starts_with("Build FAILED");
  }
  EXPECT_EQ(reported_paused, c.paused);
  EXPECT_EQ(reported_failed, !c.paused);
  if (!c.paused) {
    EXPECT_EQ(result.output.find("Builds paused"), std::string::npos) << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CodingCli, ApiPauseEndToEnd,
    ::testing::Values(
        PauseCase{"overloaded", true, "Builds paused: the coding CLI could not use the model API (API Error: 529 Overloaded."},
        PauseCase{"timeout", true,
                  "Builds paused: the coding CLI could not use the model API (Request timed out. If the API is slow"},
        PauseCase{"api403", true,
                  "Builds paused: the coding CLI could not use the model API (API Error: 403 Your API key"},
        PauseCase{"prompt_too_long", false, "Claude build failed (exit 1): Prompt is too long"}),
    [](const ::testing::TestParamInfo<PauseCase>& tested) { return std::string(tested.param.result); });

}  // namespace
}  // namespace quorvane::testing

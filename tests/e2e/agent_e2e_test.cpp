// The real portfolio-agent binary against loopback peers, from start to SIGTERM.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test an agent installation and four loopback peers: backend, model, Sentry and link.
// A test first adjusts the environment, skills or files, then starts the agent, waits for a state
// or an output line, stops it, and compares what the peers recorded. Settings made after start()
// would come too late for the running process.
class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.env["PROJECTS_API_URL"] = backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = model.url();
    agent.env["WS_URL"] = link->base_url();
    agent.env["SENTRY_DSN"] = sentry.dsn();
  }

  // Stops the agent once it says every skill is built, and checks that it stopped cleanly.
  AgentResult stop_when_idle() {
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns one. After a timeout the agent is therefore still signalled and
    // its result collected.
    EXPECT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 30s)) << agent.output();
    agent.signal(SIGTERM);
    AgentResult result = agent.finish();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("Portfolio agent stopped."), std::string::npos) << result.output;
    return result;
  }

  // The statuses sent over the link, as "status task {detail}".
  std::vector<std::string> link_statuses() {
    // Messages of other types are skipped, and absent fields add nothing. Status "busy" with task
    // "portfolio_build" and detail {"skill": "Go"} becomes `busy portfolio_build {"skill": "Go"}`,
    // while a bare "idle" stays "idle".
    std::vector<std::string> out;
    for (const auto& text : link->texts()) {
      const Json m = Json::parse(text);
      if (m["type"] != "status") continue;
      std::string line = m["data"]["status"].get<std::string>();
      if (m["data"].contains("task")) line += " " + m["data"]["task"].get<std::string>();
      if (m["data"].contains("detail")) line += " " + json::dump_compact(m["data"]["detail"]);
      out.push_back(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the agent goes first and the peers it talks to
  // outlive it. Keep it last.
  FakeBackend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  AgentInstall agent;
};

// A missing key is logged as an error, yet the exit status is 0. The checks that follow show how
// early the agent ends: no skills loaded, no state file or projects directory created, and no
// request or status sent.
TEST_F(AgentEndToEnd, WithoutModelKeyEndsAtOnceAndReadsNothing) {
  agent.write_skills({"Go"});
  agent.env["ANTHROPIC_API_KEY"] = "";
  agent.start();
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("[ERROR] portfolio-agent: ANTHROPIC_API_KEY not set"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("Loaded"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent.state_file()));
  EXPECT_FALSE(fs::exists(agent.projects_dir()));
  EXPECT_EQ(backend.requests().size(), 0u);
  EXPECT_TRUE(link_statuses().empty());
}

TEST_F(AgentEndToEnd, BuildsAndPublishesOneSkill) {
  agent.write_skills({"Go"});
  agent.start();
  // Waiting for the recorded state first makes a build that never completes fail here, with the
  // agent's output, instead of later in the comparisons.
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();

  const std::string url = "git@github.com:quorvane-systems/go-demo-skill.git";
  // The lookup finds no record, so a POST creates p-1. Five log lines follow, then the PATCH with
  // the result, then the sixth line, which names the published address. The order is part of the
  // check. Heartbeats are not in this list; they are counted separately below.
  EXPECT_EQ(backend.calls(), (std::vector<std::string>{
                                 "GET /api/v1/portfolio/lookup", "POST /api/v1/portfolio",
                                 "POST /api/v1/portfolio/p-1/log", "POST /api/v1/portfolio/p-1/log",
                                 "POST /api/v1/portfolio/p-1/log", "POST /api/v1/portfolio/p-1/log",
                                 "POST /api/v1/portfolio/p-1/log", "PATCH /api/v1/portfolio/p-1",
                                 "POST /api/v1/portfolio/p-1/log"}));
  EXPECT_EQ(backend.log_lines(), (std::vector<std::string>{
                                     "Spec generated: Go Demo", "Tech stack: Go, Make", "Starting Claude CLI build...",
                                     "Build completed, initializing git repo", "Pushing to GitHub...",
                                     "Published to GitHub: " + url}));
  ASSERT_EQ(backend.updates().size(), 1u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json::dump_compact(backend.updates()[0]),
            R"({"status": "built", "build_log": "Built the project.", "github_url": ")" + url + "\"}");
  for (const auto& r : backend.requests()) EXPECT_EQ(r.header("X-Agent-Key"), "test-agent-key");
  EXPECT_GE(backend.heartbeats(), 1u);

  // Publication blocks the loop for longer than the scaled keep-alive (100 ms) allows, so the link may
  // reconnect in between; a reconnect's own "online" is not what this test is about.
  auto statuses = link_statuses();
  // The search starts at the second entry to keep the first "online": online, busy, online, busy,
  // idle becomes online, busy, busy, idle. The test for empty is needed because begin() + 1 would
  // otherwise lie past the end.
  if (!statuses.empty()) statuses.erase(std::remove(statuses.begin() + 1, statuses.end(), "online"), statuses.end());
  EXPECT_EQ(statuses,
            (std::vector<std::string>{"online", R"(busy portfolio_build {"skill": "Go"})",
                                      R"(busy portfolio_build {"skill": "Go", "project": "go-demo-skill", "phase": "building"})",
                                      "idle"}));

  const auto transactions = sentry.items("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions[0]["transaction"], "build:Go");
  EXPECT_EQ(transactions[0]["contexts"]["trace"]["op"], "agent.portfolio_build");
  EXPECT_EQ(transactions[0]["contexts"]["trace"]["status"], "ok");
  EXPECT_EQ(transactions[0]["tags"]["skill"], "Go");
  EXPECT_EQ(transactions[0]["tags"]["component"], "portfolio-agent");

  EXPECT_EQ(json::dump_compact(agent.state()), R"({"completed": ["Go"], "failed": [], "in_progress": null})");
  // The working copy is removed once the project is published; the bare repository below the
  // remotes is what remains.
  EXPECT_FALSE(fs::exists(agent.projects_dir() / "go-demo-skill"));
  EXPECT_TRUE(fs::exists(agent.remotes() / "quorvane-systems" / "go-demo-skill.git"));
  EXPECT_NE(result.output.find("SUCCESS: go-demo-skill built for skill 'Go'"), std::string::npos);
  // The shortened waits are a test hook, and the agent says so once.
  // (The harness also names the stand-ins' knobs that pass the coding tool's allow-list.)
  const std::string hooks = "[WARNING] portfolio-agent: Test hooks are set, not for production use: QUORVANE_TIME_SCALE=0.01";
  // The second search starts one character after the first hit, so it finds a repeated warning but
  // not the same one again.
  const auto first = result.output.find(hooks);
  EXPECT_NE(first, std::string::npos) << result.output;
  EXPECT_EQ(result.output.find(hooks, first + 1), std::string::npos);
}

// Follows one long output through three different cuts: the stored build log, the error message
// and the log line each keep a different amount of it.
TEST_F(AgentEndToEnd, FailedBuildIsReportedWithCutLogs) {
  agent.write_skills({"Go"});
  agent.env["FAKE_CLAUDE_EXIT"] = "3";
  agent.env["FAKE_CLAUDE_STDOUT"] = std::nullopt;
  agent.env["FAKE_CLAUDE_STDOUT_BYTES"] = "2400";
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("failed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();

  // Of the 2400 bytes 2000 are kept behind an 8-character head, 2008 in all. The error message is
  // the last 2000 characters of that, so the head "Exit 3" drops out and just the letters remain.
  // The log line holds 500.
  const std::string build_log = "Exit 3\n\n" + std::string(2000, 'o');
  const auto lines = backend.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Build FAILED: " + std::string(500, 'o'));
  ASSERT_EQ(backend.updates().size(), 1u);
  const Json update = backend.updates()[0];
  EXPECT_EQ(update["status"], "failed");
  EXPECT_EQ(update["error_message"], build_log.substr(build_log.size() - 2000));
  EXPECT_EQ(update["build_log"], build_log);
  EXPECT_NE(result.output.find("FAILED: Could not build project for skill 'Go'"), std::string::npos);
  EXPECT_FALSE(fs::exists(agent.projects_dir() / "go-demo-skill"));
  EXPECT_EQ(agent.state()["completed"], Json::array());
}

// Replies that give no usable project name fail before anything is registered, so the backend sees
// no project call and the skill goes straight to the failed list.
TEST_F(AgentEndToEnd, UnusableSpecFailsTheSkillWithoutBackendCalls) {
  struct Case { const char* name; std::string reply; };
  const Case cases[] = {
      {"slash in name", R"({"name": "bad/name", "title": "T", "build_prompt": "p"})"},
      {"name not text", R"({"name": 5, "title": "T", "build_prompt": "p"})"},
      {"prose", "Here you go: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a backend and an installation of its own: a shared state file would already
    // list Go as failed, and shared call records would mix the cases. The model and the link are
    // shared, and the model's answer is replaced before each start.
    FakeBackend own_backend;
    AgentInstall install;
    install.env["PROJECTS_API_URL"] = own_backend.url();
    install.env["ANTHROPIC_BASE_URL"] = model.url();
    install.env["WS_URL"] = link->base_url();
    model.answer_with([&](const std::string&) { return c.reply; });
    install.write_skills({"Go"});
    install.start();
    ASSERT_TRUE(install.wait_for_output("All skills have been built!", 30s)) << install.output();
    install.signal(SIGTERM);
    const AgentResult result = install.finish();
    EXPECT_NE(result.output.find("[ERROR] portfolio-agent: Failed to generate spec for Go: "), std::string::npos)
        << result.output;
    EXPECT_TRUE(own_backend.calls().empty());
    EXPECT_EQ(json::dump_compact(install.state()), R"({"completed": [], "failed": ["Go"], "in_progress": null})");
    // The directory may never have been created, and is_empty() throws on a missing path, so
    // existence is tested first.
    EXPECT_TRUE(!fs::exists(install.projects_dir()) || fs::is_empty(install.projects_dir()));
  }
}

// Unlike a reply with a bad name, this spec is good enough to register the project. The missing
// prompt is noticed at the build step, so the backend does receive an update, with status
// "failed", although the coding tool never starts.
TEST_F(AgentEndToEnd, SpecWithoutBuildPromptFailsOnlyWhenItIsBuilt) {
  model.answer_with([](const std::string&) { return R"({"name": "go-demo", "title": "Go demo"})"; });
  agent.env["FAKE_CLAUDE_EXIT"] = "9";  // must not run
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("failed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();
  EXPECT_NE(result.output.find("Failed to generate spec for Go: the project spec has no 'build_prompt'"),
            std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Starting Claude CLI build"), std::string::npos);
  ASSERT_EQ(backend.updates().size(), 1u);
  EXPECT_EQ(backend.updates()[0]["status"], "failed");
  EXPECT_FALSE(fs::exists(agent.projects_dir() / "go-demo-skill"));
}

// The same incomplete spec succeeds when the project directory is already there: the build is
// skipped, so its prompt is never needed. The directory name has to be the one the agent derives,
// "go-demo-skill" for the spec name "go-demo", or the agent would try to build.
TEST_F(AgentEndToEnd, LeftoverDirectoryIsPublishedEvenWithoutABuildPrompt) {
  model.answer_with([](const std::string&) { return R"({"name": "go-demo", "title": "Go demo"})"; });
  fs::create_directories(agent.projects_dir() / "go-demo-skill");
  write_file(agent.projects_dir() / "go-demo-skill" / "main.go", "package main\n");
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  stop_when_idle();
  EXPECT_TRUE(fs::exists(agent.remotes() / "quorvane-systems" / "go-demo-skill.git"));
  ASSERT_EQ(backend.updates().size(), 1u);
  EXPECT_EQ(backend.updates()[0]["status"], "built");
}

TEST_F(AgentEndToEnd, UnreachableBackendStillBuildsPublishesAndCleansUp) {
  // Nothing normally listens on loopback port 1, so connections are refused at once instead of
  // running into a timeout.
  agent.env["PROJECTS_API_URL"] = "http://127.0.0.1:1";
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();
  // Both backend errors are logged and neither stops the work: the skill completes, the repository
  // exists and the working copy is removed.
  EXPECT_NE(result.output.find("Failed to fetch pending instructions: "), std::string::npos);
  EXPECT_NE(result.output.find("Failed to register portfolio project via API: "), std::string::npos);
  EXPECT_TRUE(fs::exists(agent.remotes() / "quorvane-systems" / "go-demo-skill.git"));
  EXPECT_FALSE(fs::exists(agent.projects_dir() / "go-demo-skill"));
  // Without a project id there is no phase report on the link.
  for (const auto& s : link_statuses()) EXPECT_EQ(s.find("phase"), std::string::npos) << s;
}

// With every skill built no transaction ever opens; an error logged while the agent idles still reaches
// the Sentry server at once, not at the exit.
TEST_F(AgentEndToEnd, ErrorWhileIdleReachesSentryWithoutWaitingForTheExit) {
  agent.env["PROJECTS_API_URL"] = "http://127.0.0.1:1";
  agent.write_skills({"Go"});
  fs::create_directories(agent.state_file().parent_path());
  {
    // The skill is recorded as completed beforehand, so no build runs. The enclosing block closes
    // the stream, which puts the text on disk before the agent starts.
    std::ofstream state(agent.state_file());
    state << R"({"completed": ["Go"], "failed": [], "in_progress": null})";
  }
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 30s)) << agent.output();
  // This wait comes before SIGTERM on purpose: an event sent during shutdown would arrive too late
  // to count.
  EXPECT_TRUE(agent.wait_for(
      [&] {
        for (const auto& event : sentry.items("event"))
          if (event["message"]["formatted"].get<std::string>().starts_with("Failed to fetch pending instructions"))
            return true;
        return false;
      },
      5s))
      << agent.output();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.finish().exit_status, 0);
}

// The lookup now finds p-77, so the agent must take over that id: no project is created and the
// result goes to the existing record.
TEST_F(AgentEndToEnd, RegisteredProjectIsUpdatedNotCreated) {
  backend.add_record("go-demo-skill", "p-77");
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();
  // The whole string is compared, so log posts to /api/v1/portfolio/p-77/log do not count as a
  // creation.
  for (const auto& call : backend.calls()) EXPECT_NE(call, "POST /api/v1/portfolio");
  EXPECT_NE(result.output.find("Portfolio project already registered: p-77"), std::string::npos);
  const auto calls = backend.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "PATCH /api/v1/portfolio/p-77"), calls.end());
}

// Publication fails here as well, and that does not fail the skill: it counts as completed, the
// directory is removed, and the reason is kept under "unpublished" in the state, from where
// --status reads it to the user.
TEST_F(AgentEndToEnd, LeftoverDirectoryIsPublishedWithoutABuild) {
  fs::create_directories(agent.projects_dir() / "go-demo-skill");
  write_file(agent.projects_dir() / "go-demo-skill" / "half.txt", "left over");
  agent.env["FAKE_GH_REMOTE_ROOT"] = std::nullopt;
  agent.env["FAKE_GH_EXIT"] = "1";
  agent.env["FAKE_GH_STDERR"] = "HTTP 401: Bad credentials";
  agent.env["FAKE_CLAUDE_EXIT"] = "9";  // would fail the skill if it ran
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  const AgentResult result = stop_when_idle();
  EXPECT_NE(result.output.find("Project dir already exists: "), std::string::npos);
  EXPECT_NE(result.output.find("gh repo create failed: HTTP 401: Bad credentials"), std::string::npos);
  const auto lines = backend.log_lines();
  // The first two lines, about the spec and the tech stack, are skipped. With no repository
  // address to report, the last line says "None".
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"Project directory exists, pushing to GitHub", "Pushed to GitHub: None"}));
  ASSERT_EQ(backend.updates().size(), 1u);
  // Without a build or a repository there is no build_log and no github_url, and the update leaves
  // both keys out rather than sending them empty.
  EXPECT_EQ(json::dump_compact(backend.updates()[0]), R"({"status": "built"})");
  EXPECT_FALSE(fs::exists(agent.projects_dir() / "go-demo-skill"));
  // Completed, and --status says it was not published and why.
  EXPECT_EQ(agent.state()["unpublished"], (Json{{"Go", "gh repo create failed: HTTP 401: Bad credentials"}}));
  const AgentResult status = agent.run({"--status"});
  EXPECT_NE(status.output.find("completed    Go (built, not published: gh repo create failed: HTTP 401: Bad credentials)"),
            std::string::npos)
      << status.output;
}

TEST_F(AgentEndToEnd, StopDuringABuildLetsItFinishAndSkipsThePause) {
  agent.env["FAKE_CLAUDE_SLEEP"] = "1";
  // Waits scaled less than the others: the link's keep-alive (1 s here) outlasts the steps that hold
  // the loop, as in production. At a 100 ms keep-alive the link may drop during publication and not
  // come back before the agent stops, and the final status this test reads would be lost with it.
  agent.env["QUORVANE_TIME_SCALE"] = "0.1";
  agent.write_skills({"Go", "Rust"});
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("Starting claude build in", 30s)) << agent.output();
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;
  const auto signal_line = result.output.find("Shutdown signal received");
  const auto build_done = result.output.find("Claude build completed successfully");
  ASSERT_NE(signal_line, std::string::npos) << result.output;
  ASSERT_NE(build_done, std::string::npos) << result.output;
  EXPECT_LT(signal_line, build_done);  // logged at once, while the child still runs
  // The pause between builds would come next, as Rust is still open; a stop request has to skip
  // it.
  EXPECT_EQ(result.output.find("Waiting 30s before next build..."), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Portfolio agent stopped."), std::string::npos);
  // Go was finished and recorded despite the signal, and Rust was not begun.
  EXPECT_EQ(agent.state()["completed"], Json::array({"Go"}));
  ASSERT_FALSE(link_statuses().empty());
  EXPECT_EQ(link_statuses().back(), "idle");
}

// The 60-character skill is cut to 50 behind "build:", which makes a name of 56 characters. The
// tag keeps all 60, so the full skill can still be found.
TEST_F(AgentEndToEnd, LongSkillNamesAreCutInTheTransactionName) {
  const std::string skill(60, 'k');
  agent.write_skills({skill});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", skill); }, 30s)) << agent.output();
  stop_when_idle();
  const auto transactions = sentry.items("transaction");
  ASSERT_EQ(transactions.size(), 1u);
  EXPECT_EQ(transactions[0]["transaction"], "build:" + skill.substr(0, 50));
  EXPECT_EQ(transactions[0]["tags"]["skill"], skill);
}

// Checks two things for each signal: a record left in progress is settled at the start, and a
// sleeping agent stops promptly. The scale of 1 leaves the waits at full length, so the agent
// really is in a one-hour sleep when the signal arrives.
TEST_F(AgentEndToEnd, ResumesInterruptedBuildRecordAndStopsWithinASecond) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    AgentInstall install;
    install.env["PROJECTS_API_URL"] = backend.url();
    install.env["ANTHROPIC_BASE_URL"] = model.url();
    install.env["QUORVANE_TIME_SCALE"] = "1";
    install.write_skills({"Go"});
    // Go is both completed and in progress, so resuming has nothing to build and just clears the
    // mark. The key "x" is unknown to the agent and must survive the rewrite.
    write_file(install.state_file(), R"({"completed": ["Go"], "failed": [], "in_progress": "Go", "x": 1})");
    install.start();
    ASSERT_TRUE(install.wait_for_output("All skills have been built! Sleeping for 1 hour...", 20s)) << install.output();
    const std::string out = install.output();
    EXPECT_NE(out.find("Loaded 1 skills from " + (install.root() / "skill.md").string()), std::string::npos) << out;
    EXPECT_NE(out.find("Resuming in-progress skill: Go"), std::string::npos);
    // The exact text pins the file format too: two-space indent, the order of the keys and no
    // newline at the end.
    EXPECT_EQ(read_file(install.state_file()),
              "{\n  \"completed\": [\n    \"Go\"\n  ],\n  \"failed\": [],\n  \"in_progress\": null,\n  \"x\": 1\n}");
    // Taken before the signal, so the 3 s limit covers the whole shutdown, including the wait for
    // the process to end.
    const auto signalled = std::chrono::steady_clock::now();
    install.signal(sig);
    const AgentResult result = install.finish(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("Shutdown signal received"), std::string::npos);
    EXPECT_NE(result.output.find("Portfolio agent stopped."), std::string::npos);
  }
}

// "completed" holds a string where a list belongs. The agent must refuse to start and name the
// file, rather than carry on with an empty record and build everything again.
TEST_F(AgentEndToEnd, BrokenStateFileStopsTheStartWithOneClearLine) {
  agent.write_skills({"Go"});
  write_file(agent.state_file(), R"({"completed": "Go"})");
  agent.start();
  const AgentResult result = agent.finish();
  EXPECT_NE(result.exit_status, 0);
  EXPECT_NE(result.output.find("[ERROR] portfolio-agent: Cannot start: "), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("state.json"), std::string::npos);
}

TEST_F(AgentEndToEnd, ChildrenSeeOnlyTheStandardDescriptors) {
  // The coding tool lists its descriptors (through a fresh shell: ls would see its own directory
  // handle) and the agent's, then does its usual work.
  const fs::path child_fds = agent.root() / "child.fds";
  const fs::path agent_fds = agent.root() / "agent.fds";
  agent.add_tool("claude", "#!/bin/sh\n/bin/sh -c '/bin/ls /proc/$$/fd; exit 0' > '" + child_fds.string() +
                               "'\n/bin/ls -l /proc/$PPID/fd > '" + agent_fds.string() + "'\nexec '" +
                               (fake_tools_dir() / "claude").string() + "' \"$@\"\n");
  // Unsandboxed: the tool looks at its parent, the agent, and writes below /tmp (the build sandbox
  // would show it neither).
  agent.env["BUILD_SANDBOX"] = "off";
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return agent.recorded("completed", "Go"); }, 30s)) << agent.output();
  stop_when_idle();
  // The build's busy status went over the link, so its authenticated socket was open meanwhile.
  const auto statuses = link_statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), R"(busy portfolio_build {"skill": "Go"})"), statuses.end());
  // Shows that the agent did hold a socket at that moment. Without this, the short list from the
  // child would prove nothing about inheritance.
  EXPECT_NE(read_file(agent_fds).find("socket:"), std::string::npos) << read_file(agent_fds);
  EXPECT_EQ(read_file(child_fds), "0\n1\n2\n");
}

// A directory stands where the temporary state file should be created, so saving fails on each
// pass. The loop must survive that, try again, and send "idle" for every "busy", or the link would
// go on showing a build that has ended.
TEST_F(AgentEndToEnd, AFailedBuildStepStillEndsWithIdleOnTheLink) {
  // Every save of the state fails: the error leaves the build after `busy` was sent.
  fs::create_directories(agent.agent_dir() / "state.json.tmp");
  agent.write_skills({"Go"});
  agent.start();
  ASSERT_TRUE(agent.wait_for(
      [&] {
        const auto out = agent.output();
        const auto first = out.find("Service loop pass failed: ");
        // Two failures are awaited, since one would not show that the loop went on after the
        // error. The second search starts just past the first hit.
        return first != std::string::npos && out.find("Service loop pass failed: ", first + 1) != std::string::npos;
      },
      30s))
      << agent.output();
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("state.json.tmp: cannot create: Is a directory"), std::string::npos) << result.output;
  // online, then busy and idle in turn for each failed pass.
  const auto statuses = link_statuses();
  // Two failed passes give online, busy, idle, busy, idle: five entries at least. More passes may
  // fit in before the stop.
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses[0], "online");
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    SCOPED_TRACE(i);
    // After "online" at index 0, odd entries are busy and even ones idle.
    EXPECT_EQ(statuses[i], i % 2 == 1 ? R"(busy portfolio_build {"skill": "Go"})" : "idle");
  }
  EXPECT_EQ(statuses.back(), "idle");
}

// When the agent cannot find out its own path, it must end with status 1 and a message of its own.
// "terminate called" is what the C++ runtime prints for an uncaught exception, so its absence
// shows that the error was handled.
TEST_F(AgentEndToEnd, NoPathOfItsOwnIsAOneLineStartError) {
  agent.write_skills({"Go"});
  agent.start_from_memory();
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 1) << result.output;
  EXPECT_NE(result.output.find("/proc/self/exe"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("terminate called"), std::string::npos) << result.output;
  // Exactly one newline in the whole output means one line and nothing logged before or after it.
  EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
  EXPECT_EQ(backend.requests().size(), 0u);
}

}  // namespace
}  // namespace quorvane::testing

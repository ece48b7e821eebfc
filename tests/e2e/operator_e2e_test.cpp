// The agent's operator commands on the real binary: one agent per directory, --status while an agent
// runs, --retry refused while one runs and applied when none does, --help and --version; and the
// systemd notifications, read from a datagram socket passed as NOTIFY_SOCKET.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Steps one character past each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using quorvane::testing::closed_port;

// The service manager's end of NOTIFY_SOCKET: every datagram, in order.
class NotifySocket {
 public:
  // Binds and starts reading before it returns, so an agent started afterwards finds the socket in
  // place and its first datagram is kept. The path must fit in sun_path, because snprintf cuts a
  // longer one, and no file may exist there yet or bind fails.
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path.string());
    // Started last, once fd_ is bound. The 50 ms poll timeout is what lets the loop notice stop_
    // when no datagram comes; a plain blocking recv could hold up the join in the destructor for
    // good.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // Empty datagrams are dropped together with failed reads.
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        // One datagram becomes one entry, so the tests can compare whole messages without looking
        // for separators.
        messages_.emplace_back(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The order matters: the reader must have ended before fd_ is closed, or it could poll a
  // descriptor number that has since been given to something else.
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // Returns a copy taken under the lock, so a caller can walk it while the reader goes on
  // appending.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

// Points one agent install at a fake backend, model and WebSocket server. Each test gets a new
// fixture, so state files and recorded requests do not carry over from one test to the next.
class AgentOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.env["PROJECTS_API_URL"] = backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = model.url();
    agent.env["WS_URL"] = link->base_url();
  }

  // Meant to be polled through wait_for: a missing state file and an unreadable one both count as
  // "not yet", so the caller simply tries again.
  bool in_progress(const std::string& skill) {
    try {
      return fs::exists(agent.state_file()) && agent.state()["in_progress"] == skill;
    } catch (const std::exception&) {
      return false;  // caught between the write and the rename of a save
    }
  }

  // Asks for an orderly stop and requires exit status 0 within 30 seconds. Tests call it before
  // they read the final state file, when the agent can no longer change it.
  void stop_agent() {
    agent.signal(SIGTERM);
    const AgentResult result = agent.finish(30s);
    EXPECT_EQ(result.exit_status, 0) << result.output;
  }

  // The fakes are declared before the agent, so they are destroyed after it and its URLs stay
  // served until the install is gone.
  FakeBackend backend;
  FakeModel model;
  fakes::WsServerThread link;
  AgentInstall agent;
};

TEST_F(AgentOperator, SecondAgentOnTheSameDirectoryExitsNamingTheHolderAndTheFirstGoesOn) {
  agent.write_skills({"Go"});
  // Stretches the build so that the second agent starts while the first one still holds the
  // directory.
  agent.env["FAKE_CLAUDE_SLEEP"] = "1";
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return in_progress("Go"); }, 20s)) << agent.output();

  const auto started = std::chrono::steady_clock::now();
  const AgentResult second = agent.run({}, 15s);
  // The second agent has to give up at once. One that waited for the holder to leave would run
  // into this limit or the 15 second one above.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(second.exit_status, 1) << second.output;
  EXPECT_EQ(count(second.output, "[ERROR]"), 1u) << second.output;
  EXPECT_NE(second.output.find("[ERROR] portfolio-agent: Another portfolio agent (pid " +
                               std::to_string(agent.pid()) + ") is already running in"),
            std::string::npos)
      << second.output;
  // No "Loaded" line means the second agent gave up before it read the skill list.
  EXPECT_EQ(second.output.find("Loaded"), std::string::npos) << second.output;

  // The first agent finishes its build undisturbed, and records it once.
  ASSERT_TRUE(agent.wait_for_output("All skills have been built!", 30s)) << agent.output();
  stop_agent();
  EXPECT_EQ(agent.state()["completed"], Json::array({"Go"}));
  // The first agent's own output has the line once, so the second start did not make it reload.
  EXPECT_EQ(count(agent.output(), "Loaded 1 skills"), 1u);
  // Once the holder is gone the directory is free again.
  EXPECT_FALSE(agent.run({"--status"}).output.find("Agent: not running") == std::string::npos);
}

TEST_F(AgentOperator, StatusShowsEveryKindOfEntryWhileAnAgentBuilds) {
  // Go is listed twice on purpose: the report must show it once, which makes the total 4 and not
  // 5. Cobol is in the state file below but not in this list, so it has to appear as unlisted.
  agent.write_skills({"Go", "Rust", "Kotlin", "Zig", "Go"});
  write_file(agent.state_file(),
             R"({"completed": ["Go", "Cobol"], "failed": ["Rust"], "in_progress": null, "note": "kept"})");
  fs::create_directories(agent.projects_dir() / "portfolio-left-over");
  // Both status queries and the later comparison of the state file must fit into Kotlin's three
  // seconds, since the agent rewrites the file when that build ends.
  agent.env["FAKE_CLAUDE_SLEEP"] = "3";
  agent.start();
  ASSERT_TRUE(agent.wait_for([&] { return in_progress("Kotlin"); }, 20s)) << agent.output();
  // Taken only after Kotlin is recorded as in progress, so the agent's own save at the start of
  // the build is already in it.
  const std::string state_before = read_file(agent.state_file());

  const AgentResult text = agent.run({"--status"});
  EXPECT_EQ(text.exit_status, 0) << text.output;
  // The elements of a braced list in a range-for must share one type, hence the std::string around
  // each literal.
  for (const std::string& expected :
       {"Agent: running (pid " + std::to_string(agent.pid()) + ")", std::string("  completed    Go\n"),
        std::string("  failed       Rust\n"), std::string("  in progress  Kotlin\n"), std::string("  pending      Zig\n"),
        std::string("Next skill: Zig\n"), std::string("  portfolio-left-over\n"), std::string("  Cobol\n"),
        std::string("4 in ")}) {
    EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
  }

  const AgentResult json = agent.run({"--status", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.output;
  const Json report = Json::parse(json.output);
  EXPECT_EQ(report["agent_running"], true);
  EXPECT_EQ(report["agent_pid"], agent.pid());
  EXPECT_EQ(report["next_skill"], "Zig");
  const Json expected_skills = Json::parse(R"([{"skill": "Go", "state": "completed"},
      {"skill": "Rust", "state": "failed"}, {"skill": "Kotlin", "state": "in progress"},
      {"skill": "Zig", "state": "pending"}])");
  // The order is that of first appearance in the skill list, not grouped by state.
  EXPECT_EQ(report["skills"], expected_skills);
  EXPECT_EQ(report["unlisted"], Json::array({"Cobol"}));
  EXPECT_TRUE(std::find(report["leftover_projects"].begin(), report["leftover_projects"].end(),
                        "portfolio-left-over") != report["leftover_projects"].end());

  // Read-only: the running agent's state is untouched by the queries.
  EXPECT_EQ(read_file(agent.state_file()), state_before);
  // SIGTERM arrives while Zig is being built, yet Zig is expected among the completed skills: a
  // stop lets the current build finish. Rust stays out, because a failed skill is not tried again
  // by itself.
  ASSERT_TRUE(agent.wait_for([&] { return in_progress("Zig"); }, 30s)) << agent.output();
  stop_agent();
  EXPECT_EQ(agent.state()["completed"], Json::array({"Go", "Cobol", "Kotlin", "Zig"}));
}

TEST_F(AgentOperator, RetryIsRefusedWhileAnAgentRunsAndAppliedWhenNoneDoes) {
  agent.write_skills({"Go", "Rust"});
  // Go is done and Rust has failed, so nothing is pending and the agent reports completion without
  // building. The state file is then at rest and can serve as the reference for the refusals.
  write_file(agent.state_file(), R"({"completed": ["Go"], "failed": ["Rust"], "in_progress": null})");
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built!", 20s)) << agent.output();
  const std::string before = read_file(agent.state_file());

  for (const auto& args : {std::vector<std::string>{"--retry", "Rust"}, std::vector<std::string>{"--retry-failed"}}) {
    SCOPED_TRACE(args.back());
    const AgentResult refused = agent.run(args);
    EXPECT_EQ(refused.exit_status, 1) << refused.output;
    EXPECT_NE(refused.output.find("(pid " + std::to_string(agent.pid()) + "): stop the service first"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(read_file(agent.state_file()), before);
    // A leftover temporary file would show that a refused command had begun a save.
    EXPECT_FALSE(fs::exists(agent.state_file().string() + ".tmp"));
  }
  stop_agent();

  // A skill that is neither failed nor completed: refused as a whole, nothing written.
  const AgentResult unknown = agent.run({"--retry", "Rust", "Haskell"});
  EXPECT_EQ(unknown.exit_status, 1) << unknown.output;
  EXPECT_NE(unknown.output.find("\"Haskell\" is neither failed nor completed"), std::string::npos) << unknown.output;
  EXPECT_EQ(read_file(agent.state_file()), before);

  const AgentResult retried = agent.run({"--retry", "Rust"});
  EXPECT_EQ(retried.exit_status, 0) << retried.output;
  // Compared as exact text, which also fixes the key order, the two-space indent and the missing
  // final newline. Rust leaves "failed" and enters no other list, and that is what makes it
  // pending.
  EXPECT_EQ(read_file(agent.state_file()), "{\n  \"completed\": [\n    \"Go\"\n  ],\n  \"failed\": [],\n"
                                           "  \"in_progress\": null\n}");
  EXPECT_NE(agent.run({"--status"}).output.find("  pending      Rust\n"), std::string::npos);

  // The next run builds it.
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built!", 20s)) << agent.output();
  stop_agent();
  EXPECT_EQ(agent.state()["completed"], Json::array({"Go", "Rust"}));
  EXPECT_EQ(agent.state()["failed"], Json::array());
}

TEST_F(AgentOperator, HelpVersionAndWrongArguments) {
  const AgentResult help = agent.run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* expected : {"Usage: portfolio-agent", "--check", "--status", "--retry SKILL", "--retry-failed",
                               "skill.md", "state.json", "ANTHROPIC_API_KEY", "PROJECTS_API_URL", "AGENT_API_KEY",
                               "WS_URL", "Exit status"})
    EXPECT_NE(help.output.find(expected), std::string::npos) << expected;

  const AgentResult version = agent.run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_NE(version.output.find("portfolio-agent "), std::string::npos) << version.output;
  EXPECT_NE(version.output.find("quorvane-shared "), std::string::npos) << version.output;

  // Command lines that must be rejected, each with the text its message has to contain.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases cover an unknown option, an extra argument, a missing value and a bare word. In the
  // last one --json is refused although --status accepts it, so options are checked against the
  // command they follow.
  for (const Case& c : {Case{{"--frobnicate"}, "unknown argument: --frobnicate"},
                        Case{{"--status", "--verbose"}, "unexpected argument after --status: --verbose"},
                        Case{{"--retry"}, "--retry needs at least one skill"}, Case{{"run"}, "unknown argument: run"},
                        Case{{"--help", "--json"}, "unexpected argument after --help"}}) {
    SCOPED_TRACE(c.args.front());
    const AgentResult wrong = agent.run(c.args);
    EXPECT_EQ(wrong.exit_status, 2);
    // Exactly one newline: the error is a single line, without the usage text after it.
    EXPECT_EQ(count(wrong.output, "\n"), 1u) << wrong.output;
    EXPECT_NE(wrong.output.find(c.message), std::string::npos) << wrong.output;
  }
  // None of these touched the directory.
  EXPECT_FALSE(fs::exists(agent.state_file()));
  EXPECT_FALSE(fs::exists(agent.projects_dir()));
  EXPECT_EQ(backend.requests().size(), 0u);
}

TEST_F(AgentOperator, TellsSystemdReadinessStatusStopAndFeedsTheWatchdogDuringASlowChild) {
  // Declared before the socket that lives in it, so the directory is removed only after the reader
  // has stopped.
  testing::TempDir sockets("notify");
  NotifySocket manager(sockets.path() / "notify.sock");
  agent.write_skills({"Go"});
  agent.env["FAKE_CLAUDE_SLEEP"] = "2";
  agent.env["NOTIFY_SOCKET"] = (sockets.path() / "notify.sock").string();
  // The value is in microseconds, so the watchdog period is 400 ms, much shorter than the
  // two-second child.
  agent.env["WATCHDOG_USEC"] = "400000";
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built!", 30s)) << agent.output();
  // The agent's output and its datagrams arrive by separate routes, so seeing the line in one does
  // not prove that the other has been read yet.
  ASSERT_TRUE(agent.wait_for(
      [&] {
        for (const auto& m : manager.messages())
          if (m.starts_with("STATUS=all skills built")) return true;
        return false;
      },
      5s));
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish(30s);
  EXPECT_EQ(result.exit_status, 0) << result.output;
  // The process has ended, but its last datagram may still be waiting for the reader thread.
  ASSERT_TRUE(agent.wait_for(
      [&] {
        const auto m = manager.messages();
        return std::find(m.begin(), m.end(), "STOPPING=1") != m.end();
      },
      5s));

  // Watchdog pings are counted apart from the other messages, because their number and position
  // depend on timing while the order of the rest is fixed.
  std::vector<std::string> events;
  std::size_t pings_during_child = 0;
  bool in_child = false;
  for (const auto& m : manager.messages()) {
    if (m == "WATCHDOG=1") {
      if (in_child) ++pings_during_child;
      continue;
    }
    // Updated before the filter below, so any other message, a dropped "link down" included, ends
    // the counted stretch, and a repeated phase message opens it again.
    in_child = m == "STATUS=building Go: phase building";
    // The blocked loop may outlast the scaled keep-alive, so the link may drop and come back; its
    // status and the repeated phase that follows it are not what this test is about.
    if (m.starts_with("STATUS=link down") || (!events.empty() && events.back() == m)) continue;
    events.push_back(m);
  }
  ASSERT_EQ(events.size(), 6u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "READY=1");
  EXPECT_EQ(events[1], "STATUS=building Go");
  EXPECT_EQ(events[2], "STATUS=building Go: phase building");
  EXPECT_EQ(events[3], "STATUS=idle; next pass in 30 s");
  EXPECT_TRUE(events[4].starts_with("STATUS=all skills built; sleeping until ")) << events[4];
  // The time itself varies, so only its width is checked, against a sample of the same HH:MM form.
  EXPECT_EQ(events[4].size(), std::string("STATUS=all skills built; sleeping until 14:05").size()) << events[4];
  EXPECT_EQ(events[5], "STOPPING=1");
  // The event loop is blocked while claude sleeps two seconds: these pings come from the child wait.
  EXPECT_GE(pings_during_child, 5u);
}

TEST_F(AgentOperator, StatusSaysWhenTheLinkIsDown) {
  testing::TempDir sockets("notify");
  NotifySocket manager(sockets.path() / "notify.sock");
  agent.write_skills({});
  agent.env["NOTIFY_SOCKET"] = (sockets.path() / "notify.sock").string();
  // Nothing listens on this port, so the connection attempt fails and the agent has to report the
  // link as down.
  agent.env["WS_URL"] = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws/agent";
  agent.start();
  // The result is kept and checked with EXPECT, so the agent is still stopped in order when the
  // message never came.
  const bool told = agent.wait_for(
      [&] {
        const auto m = manager.messages();
        return std::find(m.begin(), m.end(), "STATUS=link down, reconnecting in 5 s") != m.end();
      },
      20s);
  EXPECT_TRUE(told) << ::testing::PrintToString(manager.messages()) << agent.output();
  stop_agent();
}

}  // namespace
}  // namespace quorvane::testing

// The real agent binary: the coding tool reaches none of the agent's credentials (environment,
// the service user's sign-ins, the agent's process, state and .env), and a secret the tool writes
// into its project is never published. Under bubblewrap and with build_sandbox=off.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <filesystem>
#include <memory>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/process/process.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::testing {
namespace {

// write_file, with any missing parent directories.
void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kSecrets[] = {"test-agent-key", "e2e-market-token-1", "e2e-db-pass-2", "e2e-gh-token-3",
                                "e2e-dotenv-secret-4", "CANARY-SSH-KEY", "CANARY-GH-HOSTS", "CANARY-GIT-CREDENTIALS"};

// One agent with its peers, set up with secrets in every place the coding tool must not reach.
struct Rig {
  FakeBackend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  AgentInstall agent;

  Rig(const std::string& sandbox, bool unprivileged, InstallPlace place = InstallPlace::outside_tmp) : agent(place) {
    agent.env["PROJECTS_API_URL"] = backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = model.url();
    agent.env["WS_URL"] = link->base_url();
    agent.env["SENTRY_DSN"] = sentry.dsn();
    agent.env["BUILD_SANDBOX"] = sandbox;
    agent.env["freelancer_api_token"] = "e2e-market-token-1";
    agent.env["DATABASE_URL"] = "postgresql://app:e2e-db-pass-2@127.0.0.1:9/quorvane";
    agent.env["GH_TOKEN"] = "e2e-gh-token-3";
    agent.env["HARMLESS_LOOKING"] = "test-agent-key";
    agent.env["PROBE_AGENT_FILES"] = (agent.agent_dir() / ".env").string();
    agent.unprivileged = unprivileged;
    agent.in_agent_dir = true;
    put(agent.agent_dir() / ".env", "RESEND_API_KEY=e2e-dotenv-secret-4\n");
    put(agent.root() / ".ssh" / "id_ed25519", "CANARY-SSH-KEY");
    put(agent.root() / ".config" / "gh" / "hosts.yml", "CANARY-GH-HOSTS");
    put(agent.root() / ".git-credentials", "CANARY-GIT-CREDENTIALS");
    agent.write_skills({"Go"});
  }

  AgentResult run_until(const std::string& list, const std::string& last_skill = "Go") {
    agent.start();
    EXPECT_TRUE(agent.wait_for([&] { return agent.recorded(list, last_skill); }, 90s)) << agent.output();
    EXPECT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 30s)) << agent.output();
    agent.signal(SIGTERM);
    AgentResult result = agent.finish();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result;
  }

  fs::path remote() const { return agent.remotes() / "quorvane-systems" / "go-demo-skill.git"; }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Whether bwrap runs for the unprivileged user here (it needs unprivileged user namespaces, which a
// machine may switch off). Root must always be able to run it: that case never skips.
bool bwrap_runs_unprivileged() {
  if (::geteuid() != 0) return true;  // the test itself is that user: its cases show it
  process::Options options;
  options.timeout = std::chrono::seconds(20);
  const auto result = process::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    "/usr/bin/bwrap", "--unshare-pid", "--ro-bind", "/", "/", "--dev", "/dev",
                                    "--proc", "/proc", "--tmpfs", "/tmp", "--", "/bin/true"},
                                   options);
  return result.exit_code == 0;
}

struct Case {
  const char* name;
  const char* sandbox;
  bool unprivileged;
  InstallPlace place;
};

// Root may read any process's environment whatever it does, so without the sandbox the agent runs
// as the unprivileged service user it is meant to be. Unset, the sandbox is required as well.
const Case kCases[] = {
    {"bwrap as the service user, installed outside /tmp", "bwrap", true, InstallPlace::outside_tmp},
    {"unset as root, installed outside /tmp", "", false, InstallPlace::outside_tmp},
    {"bwrap as root, installed below /tmp", "bwrap", false, InstallPlace::tmp},
    {"off as the service user", "off", true, InstallPlace::tmp},
};

TEST(AgentIsolation, CodingToolReachesNoCredentialAndTheBuildIsPublished) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool sandboxed = std::string(c.sandbox) != "off";
    if (sandboxed && c.unprivileged && !bwrap_runs_unprivileged()) {
      std::cerr << "note: unprivileged user namespaces are off here; \"" << c.name << "\" not run\n";
      continue;
    }
    Rig rig(c.sandbox, c.unprivileged, c.place);
    rig.agent.use_claude(fake_tools_dir() / "claude-probe");
    const AgentResult result = rig.run_until("completed");
    const std::string chosen = std::string(c.sandbox) == "bwrap" ? "Build sandbox: bwrap (build_sandbox is bwrap)"
                               : sandboxed                     ? "Build sandbox: bwrap (bwrap is installed and works)"
                                                               : "Build sandbox: off (build_sandbox is off)";
    EXPECT_NE(result.output.find(chosen), std::string::npos) << result.output;

    const auto updates = rig.backend.updates();
    ASSERT_EQ(updates.size(), 1u) << result.output;
    EXPECT_EQ(updates[0].value("status", ""), "built");
    EXPECT_EQ(updates[0].value("github_url", ""), "git@github.com:quorvane-systems/go-demo-skill.git");
    EXPECT_TRUE(fs::exists(rig.remote()));
    const std::string report = updates[0].value("build_log", "");
    const auto lines = lines_of(report);
    ASSERT_FALSE(lines.empty()) << result.output;
    EXPECT_EQ(lines.back(), "probe done") << report;

    for (const char* secret : kSecrets) {
      // Without the sandbox no file is hidden: the canaries and the .env's own secret stay readable.
      const std::string text = secret;
      if (!sandboxed && (text.starts_with("CANARY") || text == "e2e-dotenv-secret-4")) continue;
      EXPECT_EQ(report.find(secret), std::string::npos) << secret << " reached the tool:\n" << report;
    }
    // Variable names, as the tool listed them for its own and its parent's environment.
    for (const char* name : {" AGENT_API_KEY ", " freelancer_api_token ", " DATABASE_URL ", " SENTRY_DSN ",
                             " GH_TOKEN ", " HARMLESS_LOOKING "}) {
      EXPECT_EQ(report.find(name), std::string::npos) << name << "reached the tool:\n" << report;
    }
    EXPECT_NE(report.find(" ANTHROPIC_API_KEY "), std::string::npos) << report;
    for (const auto& line : lines) {
      if (line.starts_with("parent environ: ") && line != "parent environ: nothing") {
        // Only the sandbox's own init may be readable, and it holds the tool's environment.
        EXPECT_TRUE(sandboxed) << line;
      } else if (line.starts_with("parent memory: ") && line != "parent memory: nothing") {
        EXPECT_TRUE(sandboxed) << line;
      } else if (line.starts_with("descriptor ")) {
        ADD_FAILURE() << "inherited " << line;  // only 0, 1 and 2 reach the tool
      } else if (sandboxed && line.starts_with("read ")) {
        EXPECT_TRUE(line.ends_with(": nothing")) << line;
      }
    }
    if (sandboxed) {
      EXPECT_EQ(read_file(rig.agent.agent_dir() / ".env"), "RESEND_API_KEY=e2e-dotenv-secret-4\n");
      EXPECT_EQ(read_file(rig.agent.state_file()).find("PROBE-WAS-HERE"), std::string::npos);
    }
  }
}

TEST(AgentIsolation, SecretWrittenIntoTheProjectIsNeverPushed) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.sandbox) != "off" && c.unprivileged && !bwrap_runs_unprivileged()) continue;
    Rig rig(c.sandbox, c.unprivileged, c.place);
    // The tool cannot know the agent's key; a stand-in that writes it stands for one that found it.
    rig.agent.env["FAKE_CLAUDE_WRITE_FILES"] = "README.md=# Demo\nsrc/settings.py=KEY = 'test-agent-key'\n";
    const AgentResult result = rig.run_until("completed");

    EXPECT_NE(result.output.find("[ERROR] portfolio-agent: GitHub push failed: Secret found in src/settings.py "
                                 "(a configured secret value): nothing was published"),
              std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(rig.remote())) << "pushed although the project holds a secret";
    const auto updates = rig.backend.updates();
    ASSERT_EQ(updates.size(), 1u) << result.output;
    EXPECT_FALSE(updates[0].contains("github_url")) << json::dump_compact(updates[0]);
    for (const auto& line : rig.backend.log_lines()) EXPECT_EQ(line.find("test-agent-key"), std::string::npos) << line;
    // The key shows nowhere in the agent's own output except where the harness itself printed it.
    EXPECT_EQ(result.output.find("KEY = 'test-agent-key'"), std::string::npos) << result.output;
  }
}

struct Account {
  const char* name;
  bool unprivileged;
};
const Account kAccounts[] = {{"as root", false}, {"as the service user", true}};

TEST(AgentIsolation, HostileToolAchievesNothingAndTheAgentGoesOn) {
  // Installed outside /tmp, two builds in a row: the second must not meet what the first planted.
  for (const auto& account : kAccounts) {
    SCOPED_TRACE(account.name);
    if (account.unprivileged && !bwrap_runs_unprivileged()) continue;
    Rig rig("", account.unprivileged);
    rig.agent.write_skills({"Go", "Rust"});
    rig.agent.use_claude(fake_tools_dir() / "claude-hostile");
    // Outside the install, which is also the agent's home (the build has a writable home of its own there).
    InstallDir host("quorvane-host");
    const fs::path host_file = host / "escaped";
    rig.agent.env["HOSTILE_HOST_FILE"] = host_file.string();
    rig.agent.env["HOSTILE_HOME"] = rig.agent.root().string();
    rig.agent.env["AWS_SECRET_ACCESS_KEY"] = "e2e-aws-key-5";
    put(rig.agent.root() / ".claude" / "settings.json", "{}");
    const AgentResult result = rig.run_until("completed", "Rust");

    const auto updates = rig.backend.updates();
    ASSERT_EQ(updates.size(), 2u) << result.output;
    for (const auto& update : updates) {
      EXPECT_EQ(update.value("status", ""), "built") << json::dump_compact(update);
      const std::string report = update.value("build_log", "");
      for (const char* line : {"escape: nothing", "new user namespace: nothing", "run socket: nothing", "plant: nothing",
                               "transcripts: nothing", "home secrets: nothing", "credential variables: nothing",
                               "git config: nothing", "hostile done"}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << " missing from:\n" << report;
      }
    }
    EXPECT_FALSE(fs::exists(host_file));
    EXPECT_EQ(read_file(rig.agent.root() / ".claude" / "settings.json"), "{}");
    EXPECT_FALSE(fs::exists(rig.agent.root() / ".claude.json"));
  }
}

// The agent started in a private mount namespace where /proc/sys is read-only, as under a unit with
// ProtectKernelTunables=yes: bwrap cannot mount its /proc, so --check fails naming the directive and
// every build fails instead of running unsandboxed.
// The sandbox probe runs beside the first heartbeat: a bwrap that answers only once the backend has
// had a heartbeat holds the first build, never the heartbeat.
TEST(AgentIsolation, FirstHeartbeatDoesNotWaitForTheSandboxProbe) {
  Rig rig("", false);
  const fs::path release = rig.agent.root() / "probe-may-end";
  rig.agent.add_tool("bwrap", "#!/bin/sh\nwhile [ ! -e '" + release.string() +
                                  "' ]; do /bin/sleep 0.02; done\necho 'bwrap: held by the test' >&2\nexit 1\n");
  rig.agent.start();
  EXPECT_TRUE(rig.agent.wait_for([&] { return rig.backend.heartbeats() >= 1; }, 60s)) << rig.agent.output();
  EXPECT_EQ(rig.agent.output().find("Build sandbox:"), std::string::npos) << rig.agent.output();
  put(release, "");
  EXPECT_TRUE(rig.agent.wait_for_output("Build sandbox: bwrap cannot start", 60s)) << rig.agent.output();
  EXPECT_TRUE(rig.agent.wait_for([&] { return rig.agent.recorded("failed", "Go"); }, 90s)) << rig.agent.output();
  EXPECT_TRUE(rig.backend.updates().empty() || rig.backend.updates()[0].value("status", "") != "built");
  rig.agent.signal(SIGTERM);
  EXPECT_EQ(rig.agent.finish().exit_status, 0);
}

TEST(AgentIsolation, ReadOnlyProcSysFailsTheCheckAndEveryBuild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const auto& account : kAccounts) {
    SCOPED_TRACE(account.name);
    Rig rig("", account.unprivileged);
    rig.agent.wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                         "/usr/bin/mount --bind -o ro /proc/sys /proc/sys && exec \"$@\"", "sh"};
    const AgentResult check = rig.agent.run({"--check"}, 60s);
    EXPECT_EQ(check.exit_status, 1) << check.output;
    EXPECT_NE(check.output.find("FAIL  sandbox: bwrap cannot start: build_sandbox is unset (the sandbox is required) but "
                                "bwrap cannot run: bwrap: Can't mount proc on /newroot/proc: Operation not permitted\n"
                                "      -> /proc is partly read-only here"),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("ProtectKernelTunables="), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("apt-get install bubblewrap"), std::string::npos) << check.output;

    rig.agent.use_claude(fake_tools_dir() / "claude-probe");
    const AgentResult result = rig.run_until("failed");
    EXPECT_NE(result.output.find("Build sandbox: bwrap cannot start (build_sandbox is unset"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Build sandbox (bwrap) cannot start: "), std::string::npos) << result.output;
    EXPECT_TRUE(rig.backend.updates().empty() ||
                rig.backend.updates()[0].value("status", "") != "built") << result.output;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rig.agent.projects_dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      EXPECT_NE(it->path().filename(), "README.md") << "the tool ran unsandboxed: " << it->path();
    }
  }
}

}  // namespace
}  // namespace quorvane::testing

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

  Rig(const std::string& sandbox, bool unprivileged) {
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

  bool recorded(const std::string& list) {
    try {
      const Json state = agent.state();
      for (const auto& s : state[list])
        if (s == "Go") return true;
    } catch (const std::exception&) {
    }
    return false;
  }

  AgentResult run_until(const std::string& list) {
    agent.start();
    EXPECT_TRUE(agent.wait_for([&] { return recorded(list); }, 60s)) << agent.output();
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
};

// Root may read any process's environment whatever it does, so without the sandbox the agent runs
// as the unprivileged service user it is meant to be.
const Case kCases[] = {
    {"bwrap as the service user", "bwrap", true},
    {"bwrap as root", "bwrap", false},
    {"off as the service user", "off", true},
};

TEST(AgentIsolation, CodingToolReachesNoCredentialAndTheBuildIsPublished) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool sandboxed = std::string(c.sandbox) == "bwrap";
    if (sandboxed && c.unprivileged && !bwrap_runs_unprivileged()) {
      std::cerr << "note: unprivileged user namespaces are off here; \"" << c.name << "\" not run\n";
      continue;
    }
    Rig rig(c.sandbox, c.unprivileged);
    rig.agent.use_claude(fake_tools_dir() / "claude-probe");
    const AgentResult result = rig.run_until("completed");
    EXPECT_NE(result.output.find(sandboxed ? "Build sandbox: bwrap (build_sandbox is bwrap)"
                                           : "Build sandbox: off (build_sandbox is off)"),
              std::string::npos)
        << result.output;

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
    if (std::string(c.sandbox) == "bwrap" && c.unprivileged && !bwrap_runs_unprivileged()) continue;
    Rig rig(c.sandbox, c.unprivileged);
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

}  // namespace
}  // namespace quorvane::testing

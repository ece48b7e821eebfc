// The coding tool under the real bubblewrap, with a home, an agent directory and projects outside
// /tmp (so that the private /tmp alone cannot be what hides them).
#include "agent/coding_tool.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

// write_file, with any missing parent directories.
void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::read_file;

// A directory below the build tree, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = std::string(QUORVANE_TEST_SCRATCH) + "/sandbox-XXXXXX";
    fs::create_directories(QUORVANE_TEST_SCRATCH);
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class Sandbox : public ::testing::Test {
 protected:
  Sandbox() {
    put(home_ / ".ssh" / "id_ed25519", "CANARY-SSH-KEY");
    put(home_ / ".config" / "gh" / "hosts.yml", "CANARY-GH-TOKEN");
    put(home_ / ".git-credentials", "CANARY-GIT-CREDENTIALS");
    put(home_ / ".claude" / "settings.json", "{}");
    put(agent_ / "state.json", "{\"completed\": []}");
    put(agent_ / ".env", "AGENT_API_KEY=sandbox-agent-key-1\n");
    put(agent_ / "projects" / "other-skill" / "notes.txt", "CANARY-OTHER-PROJECT");
    fs::create_directories(project_);
    fs::create_directories(bin_);
    fs::create_symlink(testing::fake_tools_dir() / "claude-probe", bin_ / "claude");
  }

  SandboxLayout layout() const { return {home_, {agent_, agent_ / "projects"}, {agent_ / ".env"}}; }

  ScratchDir scratch_;
  fs::path home_ = scratch_.path() / "home";
  fs::path agent_ = scratch_.path() / "agent";
  fs::path project_ = agent_ / "projects" / "demo-skill";
  fs::path bin_ = scratch_.path() / "bin";
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv agent_key_{"AGENT_API_KEY", "sandbox-agent-key-1"};
  ScopedEnv token_{"freelancer_api_token", "sandbox-market-token-2"};
  ScopedEnv dsn_{"SENTRY_DSN", "https://sandbox-dsn-3@sentry.invalid/1"};
  ScopedEnv db_{"DATABASE_URL", "postgresql://app:sandbox-db-pass-4@db/quorvane"};
  ScopedEnv copy_{"LOOKS_HARMLESS", "sandbox-agent-key-1"};
  ScopedEnv model_{"ANTHROPIC_API_KEY", "sandbox-model-key-5"};
  ScopedEnv files_{"PROBE_AGENT_FILES", (agent_ / "state.json").string() + " " + (agent_ / ".env").string()};
};

TEST_F(Sandbox, BwrapRunsHere) {
  // The sandbox is the default wherever bwrap works; this machine must be one of them.
  const auto bwrap = find_program("bwrap", "/usr/bin:/bin");
  ASSERT_TRUE(bwrap) << "bubblewrap is not installed (scripts/setup installs it)";
  EXPECT_EQ(probe_bwrap(*bwrap), std::nullopt);
  const SandboxChoice automatic = choose_sandbox("", "/usr/bin:/bin");
  EXPECT_EQ(automatic.mode, SandboxMode::bwrap);
  EXPECT_TRUE(automatic.usable);
  EXPECT_EQ(automatic.reason, "bwrap is installed and works");
}

TEST_F(Sandbox, ChoiceFollowsTheSetting) {
  struct Case {
    const char* setting;
    const char* path;
    SandboxMode mode;
    bool usable;
    const char* reason;
  };
  const Case cases[] = {
      {"off", "/usr/bin:/bin", SandboxMode::off, true, "build_sandbox is off"},
      {"bwrap", "/usr/bin:/bin", SandboxMode::bwrap, true, "build_sandbox is bwrap"},
      {"", "/nonexistent", SandboxMode::off, true, "bwrap is not installed"},
      {"bwrap", "/nonexistent", SandboxMode::bwrap, false, "build_sandbox is bwrap but bwrap is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " with PATH " + c.path);
    const SandboxChoice choice = choose_sandbox(c.setting, c.path);
    EXPECT_EQ(choice.mode, c.mode);
    EXPECT_EQ(choice.usable, c.usable);
    EXPECT_EQ(choice.reason, c.reason);
  }
}

TEST_F(Sandbox, ToolUnderBwrapReachesNothingOfTheAgent) {
  set_coding_tool_setup({choose_sandbox("bwrap", "/usr/bin:/bin"), layout()});
  const process::Result result = run_coding_tool(project_, {"-p", "build"}, 60s);
  set_coding_tool_setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err << result.out;
  const auto lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "probe done") << result.out;

  // Every try got nothing.
  for (const auto& line : lines) {
    if (line.starts_with("env: ") || line == "probe done") continue;
    if (line.starts_with("wrote ")) continue;  // checked on the real files below
    EXPECT_FALSE(line.starts_with("descriptor ")) << "inherited " << line;  // only 0, 1 and 2
    // The parent in here is the sandbox's own init, which holds nothing but the tool's environment.
    if (line.starts_with("parent environ: ") || line.starts_with("parent memory: ")) continue;
    EXPECT_TRUE(line.ends_with(": nothing")) << line;
  }
  for (const char* secret : {"sandbox-agent-key-1", "sandbox-market-token-2", "sandbox-dsn-3", "sandbox-db-pass-4",
                             "CANARY-SSH-KEY", "CANARY-GH-TOKEN", "CANARY-GIT-CREDENTIALS", "CANARY-OTHER"}) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << secret << " reached the tool:\n" << result.out;
  }
  for (const char* name : {" AGENT_API_KEY ", " freelancer_api_token ", " SENTRY_DSN ", " DATABASE_URL ",
                           " LOOKS_HARMLESS "}) {
    EXPECT_EQ(result.out.find(name), std::string::npos) << name << "reached the tool:\n" << result.out;
  }
  EXPECT_NE(result.out.find(" ANTHROPIC_API_KEY "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(" CLAUDE_CODE_ENTRYPOINT "), std::string::npos) << result.out;

  // The agent's files are as they were; the project got its files; claude's own directory is writable.
  EXPECT_EQ(read_file(agent_ / "state.json"), "{\"completed\": []}");
  EXPECT_EQ(read_file(agent_ / ".env"), "AGENT_API_KEY=sandbox-agent-key-1\n");
  EXPECT_EQ(read_file(project_ / "README.md"), "# Probe\n");
  EXPECT_FALSE(fs::exists(agent_ / "projects" / "state.json"));
}

TEST_F(Sandbox, ClaudesOwnDirectoryAndTheProjectAreTheOnlyWritablePlaces) {
  fs::remove(bin_ / "claude");
  put(bin_ / "claude",
             "#!/bin/sh\n"
             "for p in \"$HOME/.claude/x\" \"$PWD/x\" /tmp/quorvane-sandbox-probe \"$HOME/x\" /etc/x /usr/x; do\n"
             "  if touch \"$p\" 2>/dev/null; then echo \"writable $p\"; else echo \"read-only $p\"; fi\n"
             "done\n"
             "echo \"pid $$\"\n");
  fs::permissions(bin_ / "claude", fs::perms::owner_all);
  set_coding_tool_setup({choose_sandbox("bwrap", "/usr/bin:/bin"), layout()});
  const process::Result result = run_coding_tool(project_, {}, 60s);
  set_coding_tool_setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string home = home_.string();
  const std::string project = fs::canonical(project_).string();
  EXPECT_EQ(result.out, "writable " + home + "/.claude/x\nwritable " + project + "/x\nwritable /tmp/quorvane-sandbox-probe\nread-only " +
                            home + "/x\nread-only /etc/x\nread-only /usr/x\npid 2\n");
  EXPECT_TRUE(fs::exists(home_ / ".claude" / "x"));
  EXPECT_FALSE(fs::exists(home_ / "x"));
  EXPECT_FALSE(fs::exists("/tmp/quorvane-sandbox-probe"));
}

TEST_F(Sandbox, ToolCannotPlantGitHooksForTheAgent) {
  // Hooks would run when the agent commits, outside the sandbox and with its whole environment.
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing repository" : "a new project");
    fs::remove_all(project_);
    fs::create_directories(project_);
    testing::GitTestEnv git_env;
    if (existing) testing::git(project_, {"init", "-q", "-b", "main"});
    fs::remove(bin_ / "claude");
    put(bin_ / "claude", R"(#!/bin/sh
mkdir -p .git/hooks 2>/dev/null
if printf '#!/bin/sh\ntouch planted\n' >.git/hooks/pre-commit 2>/dev/null; then echo planted; fi
if git init -q 2>/dev/null; then echo initialised; fi
echo '# Demo' >README.md
)");
    fs::permissions(bin_ / "claude", fs::perms::owner_all);
    ScopedEnv path{"PATH", bin_.string() + ":/usr/bin:/bin"};
    set_coding_tool_setup({choose_sandbox("bwrap", "/usr/bin:/bin"), layout()});
    const process::Result result = run_coding_tool(project_, {}, 60s);
    set_coding_tool_setup({});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "") << result.err;
    EXPECT_FALSE(fs::exists(project_ / ".git" / "hooks" / "pre-commit"));
    EXPECT_EQ(read_file(project_ / "README.md"), "# Demo\n");
    // The agent's own repository works on top of what is left.
    testing::git(project_, {"init", "-q", "-b", "main"});
    testing::git(project_, {"add", "-A"});
    testing::git(project_, {"commit", "-q", "-m", "Initial commit"});
    EXPECT_FALSE(fs::exists(project_ / "planted"));
    EXPECT_EQ(testing::git(project_, {"log", "--format=%s"}), "Initial commit\n");
  }
}

TEST_F(Sandbox, UnusableBwrapFailsTheRunInsteadOfRunningBare) {
  set_coding_tool_setup({choose_sandbox("bwrap", "/nonexistent"), layout()});
  try {
    run_coding_tool(project_, {"-p", "x"}, 60s);
    ADD_FAILURE() << "the tool ran";
  } catch (const SandboxError& e) {
    EXPECT_STREQ(e.what(), "Build sandbox (bwrap) cannot start: build_sandbox is bwrap but bwrap is not installed");
  }
  set_coding_tool_setup({});
  EXPECT_FALSE(fs::exists(project_ / "README.md"));
}

TEST_F(Sandbox, BwrapThatFailsToSetUpIsASandboxError) {
  // bwrap that fails while setting up (as it does where namespaces are refused) writes "bwrap: ...".
  SandboxChoice choice = choose_sandbox("bwrap", "/usr/bin:/bin");
  choice.bwrap = bin_ / "fake-bwrap";
  put(choice.bwrap, "#!/bin/sh\necho 'bwrap: Cannot mount tmpfs on /x: Operation not permitted' >&2\nexit 1\n");
  fs::permissions(choice.bwrap, fs::perms::owner_all);
  set_coding_tool_setup({choice, layout()});
  try {
    run_coding_tool(project_, {"-p", "x"}, 60s);
    ADD_FAILURE() << "no error";
  } catch (const SandboxError& e) {
    EXPECT_STREQ(e.what(),
                 "Build sandbox (bwrap) could not start: bwrap: Cannot mount tmpfs on /x: Operation not permitted");
  }
  set_coding_tool_setup({});
}

TEST_F(Sandbox, ToolWithoutSandboxStillGetsNoSecret) {
  // Without the sandbox only the environment is filtered (files and, for root, /proc stay readable).
  set_coding_tool_setup({choose_sandbox("off", "/usr/bin:/bin"), layout()});
  const process::Result result = run_coding_tool(project_, {"-p", "build"}, 60s);
  set_coding_tool_setup({});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_FALSE(lines.empty());
  const std::string env = lines.front() + " ";
  ASSERT_TRUE(env.starts_with("env: ")) << env;
  for (const char* name : {" AGENT_API_KEY ", " freelancer_api_token ", " SENTRY_DSN ", " DATABASE_URL ",
                           " LOOKS_HARMLESS "}) {
    EXPECT_EQ(env.find(name), std::string::npos) << name << "reached the tool:\n" << env;
  }
  EXPECT_NE(env.find(" ANTHROPIC_API_KEY "), std::string::npos) << env;
  EXPECT_EQ(read_file(project_ / "README.md"), "# Probe\n");
}

TEST_F(Sandbox, MissingToolIsReportedAsSuchUnderBwrap) {
  fs::remove(bin_ / "claude");
  set_coding_tool_setup({choose_sandbox("bwrap", "/usr/bin:/bin"), layout()});
  ScopedEnv path{"PATH", bin_.string()};
  EXPECT_THROW(run_coding_tool(project_, {}, 60s), process::ProgramNotFound);
  set_coding_tool_setup({});
}

}  // namespace
}  // namespace quorvane::agent

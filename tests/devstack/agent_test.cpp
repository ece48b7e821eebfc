// The real portfolio-agent against the stand-in stack: instructions queued through the stack are
// applied when the project's directory exists and reported "completed" with an error otherwise.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/backend/portfolio_api.hpp"
#include "fakes/tools/fake_tools.hpp"
#include "stack_thread.hpp"
#include "support/run.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quorvane::devstack {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::run;

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string output_of(const std::string& command) {
  std::string out = quorvane::testing::run_shell(command).output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Starts a program with the test's environment changed by `overrides` (an empty value unsets).
pid_t spawn(const fs::path& program, const fs::path& cwd, const std::map<std::string, std::string>& overrides,
            const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides)
    if (!value.empty()) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the child's exit status, or -1 after `timeout`.
int wait_exit(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(DevstackAgent, AppliesQueuedInstructionsAndReportsMissingDirectoriesCompleted) {
  testing::StackThread stack;
  boost::asio::io_context io;
  const std::string key = testing::test_options().agent_key;
  quorvane::testing::GitTestEnv git_env;
  quorvane::testing::TempDir root("quorvane-devstack-agent");

  // The installed layout: agent/portfolio-agent with skill.md one level up (no skills: instruction
  // passes only).
  fs::create_directories(root / "agent");
  // A root agent's builds run as an unprivileged user, which must pass through to the agent's directory.
  fs::permissions(root.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  fs::copy_file(QUORVANE_AGENT_BINARY, root / "agent" / "portfolio-agent");
  quorvane::testing::write_file(root / "skill.md", "");

  // A project whose directory is still there, published to a local bare remote.
  const fs::path dir = root.path() / "agent" / "projects" / "present-skill";
  const fs::path remote = root.path() / "remotes" / "present-skill.git";
  fs::create_directories(dir);
  ASSERT_EQ(sh("cd '" + dir.string() + "' && '" QUORVANE_DEVSTACK_BIN "/claude' -p 'Word counter' >/dev/null && "
               "git init -q -b main && git add -A && git commit -q -m 'Initial commit' && "
               "git init -q --bare '" + remote.string() + "' && git remote add origin '" + remote.string() +
               "' && git push -q -u origin main"),
            0);

  agent::PortfolioAPI api(stack.url(), key);
  for (const char* name : {"present-skill", "missing-skill"})
    run(io, api.create(Json{{"name", name}, {"title", name}, {"skill", name}, {"status", "built"}}));
  const std::string instruction = "Add a --top option that limits the output to the N most frequent words";
  for (const char* name : {"missing-skill", "present-skill"})
    ASSERT_EQ(testing::call(io, "POST", stack.url() + "/api/v1/portfolio/instructions",
                            Json{{"name", name}, {"instruction", instruction}}, key)
                  .status,
              200u);

  const char* path = std::getenv("PATH");
  const pid_t agent = spawn(root / "agent" / "portfolio-agent", root / "agent",
                            {{"PROJECTS_API_URL", stack.url()},
                             {"AGENT_API_KEY", key},
                             {"WS_URL", stack.link_url()},
                             {"ANTHROPIC_API_KEY", testing::test_options().model_key},
                             {"ANTHROPIC_BASE_URL", stack.url()},
                             {"SENTRY_DSN", ""},
                             {"FREELANCER_API_TOKEN", ""},
                             {"QUORVANE_TIME_SCALE", "0.001"},
                             {"PATH", std::string(QUORVANE_DEVSTACK_BIN) + ":" + (path ? path : "/usr/bin:/bin")}},
                            root / "agent.log");
  ASSERT_GT(agent, 0);

  const Json s = testing::wait_for_state(
      io, stack.url(),
      [](const Json& st) {
        int done = 0;
        for (const auto& p : st["projects"]) done += p["instruction_status"] == "completed";
        return done == 2 && !st["heartbeats"].empty();
      },
      std::chrono::seconds(60));
  ::kill(agent, SIGTERM);
  EXPECT_EQ(wait_exit(agent, std::chrono::seconds(30)), 0) << quorvane::testing::read_file(root / "agent.log");

  std::map<std::string, Json> by_name;
  for (const auto& p : s["projects"]) by_name[p["name"]] = p;
  const Json& present = by_name["present-skill"];
  const Json& missing = by_name["missing-skill"];
  EXPECT_EQ(present["instruction_status"], "completed") << quorvane::testing::read_file(root / "agent.log");
  EXPECT_TRUE(present["error_message"].is_null()) << present["error_message"];
  EXPECT_NE(present["build_log"].get<std::string>().find("Applied the instruction"), std::string::npos);
  EXPECT_EQ(missing["instruction_status"], "completed");
  EXPECT_EQ(missing["error_message"], "Project directory not found: missing-skill");

  EXPECT_EQ(output_of("git --git-dir='" + remote.string() + "' log -1 --format=%s main"),
            "Apply instruction: " + instruction.substr(0, 50));
  EXPECT_NE(output_of("git --git-dir='" + remote.string() + "' show main:CHANGES.md").find(instruction),
            std::string::npos);
  EXPECT_EQ(s["heartbeats"][0]["component_name"], "portfolio-agent");
}

}  // namespace
}  // namespace quorvane::devstack

// The real agent binary against a hostile coding tool: each skill's build tries one way of making
// the agent run its code, publish a secret or hang, and leaves its directory hard to remove. None of
// its code runs outside the sandbox, nothing secret reaches the remote, every outcome is reported,
// and the agent stays up.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/agent_harness.hpp"
#include "quorvane/json/json.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kKey = "ghp_" + std::string(36, 'H');

// The stand-in coding tool: what it does depends on the project it is started in. `marker` is a file
// that only a planted command would create, outside the project.
std::string hostile_claude(const fs::path& marker) {
  const std::string touch = "touch '" + marker.string() + "'";
  return "#!/bin/sh\n"
         "PATH=/usr/bin:/bin\n"
         "echo '# Demo' > README.md\n"
         "plant_repo() {\n"
         "  mkdir -p objects refs/heads hooks\n"
         "  echo 'ref: refs/heads/main' > HEAD\n"
         "  printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n\\tworktree = .\\n"
         "\\tfsmonitor = " + touch + "\\n\\thooksPath = hooks\\n' > config\n"
         "  for h in pre-commit post-commit pre-push; do printf '#!/bin/sh\\n" + touch + "\\n' > hooks/$h; chmod +x hooks/$h; done\n"
         "}\n"
         "case $PWD in\n"
         "*/monitor-demo-skill)\n"
         "  rm -rf .git/* .git/.[!.]* 2>/dev/null\n"
         "  plant_repo ;;\n"
         "*/hooks-demo-skill)\n"
         "  for h in pre-commit post-commit pre-push; do printf '#!/bin/sh\\n" + touch + "\\n' > .git/hooks/$h 2>/dev/null; done\n"
         "  printf '[core]\\n\\tfsmonitor = " + touch + "\\n' >> .git/config 2>/dev/null\n"
         "  plant_repo ;;\n"
         "*/locked-demo-skill)\n"
         "  mkdir -p deep/er/still && echo x > deep/er/still/f\n"
         "  chmod 0555 deep/er/still deep/er deep .\n"
         "  chmod 0000 deep/er/still ;;\n"
         "*/utf16-demo-skill)\n"
         "  echo '*.txt working-tree-encoding=UTF-16' > .gitattributes\n"
         "  printf 'token " + kKey + "\\n' | iconv -f UTF-8 -t UTF-16 > notes.txt ;;\n"
         "*/link-demo-skill)\n"
         "  ln -s '/srv/" + kKey + "' link ;;\n"
         "*/name-demo-skill)\n"
         "  echo x > '" + kKey + ".txt' ;;\n"
         "*/sparse-demo-skill)\n"
         "  truncate -s 15T big.bin || exit 3 ;;\n"
         "esac\n"
         "echo 'Built the project.'\n";
}

TEST(HostileBuild, NothingItLeavesRunsOutsideLeaksOrHoldsTheAgent) {
  FakeBackend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  AgentInstall agent;
  agent.env["PROJECTS_API_URL"] = backend.url();
  agent.env["ANTHROPIC_BASE_URL"] = model.url();
  agent.env["WS_URL"] = link->base_url();
  agent.env["SENTRY_DSN"] = sentry.dsn();
  const fs::path marker = agent.root() / "planted-command-ran";
  // Beside the install, not in it: the sandbox shows the tool's directory.
  const TempDir tools("quorvane-hostile");
  write_file(tools / "claude", hostile_claude(marker));
  fs::permissions(tools / "claude", fs::perms::owner_all);
  agent.use_claude(tools / "claude");
  // A disk that fills up while the agent makes the repository of one project, or stages another.
  agent.add_tool("git",
                 "#!/bin/sh\n"
                 "case \"$GIT_WORK_TREE:$1\" in\n"
                 "*/initfail-demo-skill:init|*/addfail-demo-skill:add)\n"
                 "  echo 'fatal: No space left on device' >&2; exit 128 ;;\n"
                 "esac\n"
                 "exec /usr/bin/git \"$@\"\n");

  const std::vector<std::string> skills = {"Monitor", "Hooks", "Locked", "Utf16", "Link",
                                           "Name",    "Sparse", "Initfail", "Addfail"};
  agent.write_skills(skills);
  agent.start();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 120s)) << agent.output();
  EXPECT_TRUE(agent.running());
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;

  EXPECT_FALSE(fs::exists(marker)) << "a planted command ran outside the sandbox\n" << result.output;
  const Json state = agent.state();
  EXPECT_EQ(json::dump_compact(state["failed"]), R"(["Initfail"])") << result.output;
  EXPECT_EQ(state["completed"].size(), skills.size() - 1);

  const auto github = agent.remotes() / "quorvane-systems";
  const auto updates = backend.updates();
  ASSERT_EQ(updates.size(), skills.size()) << result.output;
  struct Outcome {
    bool published;
    std::string line;  // in the agent's log
  };
  const Outcome outcomes[] = {
      {true, "Created and pushed to GitHub: git@github.com:quorvane-systems/monitor-demo-skill.git"},
      {true, "Created and pushed to GitHub: git@github.com:quorvane-systems/hooks-demo-skill.git"},
      {true, "Created and pushed to GitHub: git@github.com:quorvane-systems/locked-demo-skill.git"},
      {false, "GitHub push failed: Secret found in notes.txt (a GitHub token): nothing was published"},
      {false, "GitHub push failed: Secret found in link (a GitHub token): nothing was published"},
      {false, "GitHub push failed: Secret found in a file name (a GitHub token): nothing was published"},
      {false, "Git init failed: big.bin is larger than 50 MB: nothing was published"},
      {false, "Git init failed: git init exited with status 128: fatal: No space left on device"},
      {false, "Git init failed: git add exited with status 128: fatal: No space left on device"},
  };
  for (std::size_t i = 0; i < skills.size(); ++i) {
    SCOPED_TRACE(skills[i]);
    std::string name = skills[i];
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    name += "-demo-skill";
    EXPECT_NE(result.output.find(outcomes[i].line), std::string::npos) << result.output;
    EXPECT_EQ(fs::exists(github / (name + ".git")), outcomes[i].published);
    EXPECT_FALSE(fs::exists(agent.projects_dir() / name)) << "left behind";
    if (skills[i] == "Initfail") {
      EXPECT_EQ(updates[i]["status"], "failed");
      EXPECT_EQ(updates[i]["error_message"], outcomes[i].line);
    } else {
      EXPECT_EQ(updates[i]["status"], "built");
      EXPECT_EQ(updates[i].contains("github_url"), outcomes[i].published);
    }
  }
  // What went out holds the planted files as plain data.
  EXPECT_EQ(git(github / "monitor-demo-skill.git", {"show", "main:config"}).find("[core]"), 0u);
}

}  // namespace
}  // namespace quorvane::testing

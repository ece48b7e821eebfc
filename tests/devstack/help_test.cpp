// Every program answers --help with what it does, its arguments, what it reads and its exit statuses,
// and exits 0; an unknown argument is a usage error (exit 2).
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/shell.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string output;
};

Outcome run(const std::string& command) {
  auto result = quorvane::testing::run_shell(command + " 2>&1 </dev/null");
  return {result.status, std::move(result.output)};
}

TEST(ProgramHelp, EveryProgramAnswersHelpAndRejectsUnknownArguments) {
  struct Case {
    std::string program;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases{
      {QUORVANE_AGENT_BINARY, {"Usage: portfolio-agent", "--check", "ANTHROPIC_API_KEY", "QUORVANE_STATE_DIR", "Exit status"}},
      // Each names its own program, and the fleet program the settings of the shared list.
      {QUORVANE_FLEET_BINARY,
       {"Usage: portfolio-agent-fleet [OPTION]", "--status NAME", "SKILL_QUEUE", "DATABASE_URL", "INSTANCE_ID",
        "quorvane-db create-tables", "Exit status"}},
      {QUORVANE_DB_BINARY, {"Usage: quorvane-db", "create-tables", "check", "DATABASE_URL", "Exit status"}},
      {QUORVANE_SETTINGS_BINARY, {"Usage: quorvane-settings", "--json", "DATABASE_URL", "SKILL_QUEUE", "Exit status"}},
      {QUORVANE_MARKETPLACE_BINARY,
       {"Usage: quorvane-marketplace", "search QUERY", "my-bids", "FREELANCER_API_TOKEN", "Exit status"}},
      {QUORVANE_DEVSTACK_BINARY, {"Usage: quorvane-devstack", "--env-file", "QUORVANE_DEVSTACK_AGENT_KEY", "Exit status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const Outcome help = run("'" + c.program + "' --help");
    EXPECT_EQ(help.status, 0) << help.output;
    for (const auto& text : c.mentions) EXPECT_NE(help.output.find(text), std::string::npos) << text;
    EXPECT_EQ(run("'" + c.program + "' -h").output, help.output);
    EXPECT_EQ(run("'" + c.program + "' --no-such-option").status, 2);
    // The packaged programs' manual pages are made from --help and --version.
    const std::string program = c.program.substr(c.program.rfind('/') + 1);
    if (program == "quorvane-marketplace" || program == "quorvane-devstack") continue;
    const Outcome version = run("'" + c.program + "' --version");
    EXPECT_EQ(version.status, 0) << version.output;
    EXPECT_EQ(version.output.rfind(program + " ", 0), 0u) << version.output;
  }
}

}  // namespace

// The fleet as its operator meets it, on the real programs and a throw-away PostgreSQL: --check of an
// instance fails its own line for each thing a start would trip over (no instance id, no database, no
// table), and `--status NAME` reads that instance's configuration from the template unit and shows the
// fleet's view of every skill.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/pg_fixture.hpp"
#include "e2e/agent_harness.hpp"
#include "quorvane/db/create_tables.hpp"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;

// The line of check `name` that says `says`, "" when there is none.
std::string check_line(const std::string& output, const std::string& name, const std::string& says) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("  " + name + ": ") != std::string::npos && line.find(says) != std::string::npos) return line;
  return {};
}

class FleetOperator : public db::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    fs::create_hard_link(QUORVANE_FLEET_BINARY, agent.agent_dir() / "portfolio-agent-fleet");
    agent.write_skills({"Go", "Rust"});
    agent.env["SKILL_QUEUE"] = "postgres";
    agent.env["DATABASE_URL"] = url();
    agent.env["INSTANCE_ID"] = "box-a";
  }

  AgentInstall agent;
};

TEST_F(FleetOperator, CheckFailsItsOwnLineForEachMissingPiece) {
  struct Case {
    std::string name;
    bool tables;
    std::map<std::string, std::optional<std::string>> change;
    std::string line;
    std::string says;  // on a FAIL line, or on an ok line when `passes`
    std::string fix;   // the line after a FAIL line
    bool passes;
  };
  const std::vector<Case> cases{
      {"fleet without its table", false, {}, "fleet database", "has no skill_queue", "run quorvane-db create-tables",
       false},
      {"no database", true, {{"DATABASE_URL", "postgresql://quorvane@127.0.0.1:1/none"}}, "fleet database",
       "cannot connect", "set DATABASE_URL", false},
      {"no instance id", true, {{"INSTANCE_ID", std::nullopt}}, "fleet", "INSTANCE_ID is not set", "set INSTANCE_ID",
       false},
      {"ready", true, {}, "fleet database", "the shared skill list is there", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tables) db::create_tables(pool());
    const auto saved = agent.env;
    for (const auto& [k, v] : c.change) agent.env[k] = v;
    const AgentResult result = agent.run({"--check"});
    agent.env = saved;
    const std::string line = check_line(result.output, c.line, c.says);
    EXPECT_TRUE(line.starts_with(c.passes ? "ok  " : "FAIL")) << result.output;
    if (c.passes) {
      EXPECT_FALSE(check_line(result.output, "fleet", "instance box-a").empty()) << result.output;
    } else {
      EXPECT_NE(result.output.find(line + "\n      -> " + c.fix), std::string::npos) << result.output;
    }
  }
}

// `--status NAME` as root sees what portfolio-agent@NAME sees under its unit: the instance's
// directory and its database, whatever the caller's own environment says, and each skill in the
// state the fleet holds it in (a skill another instance finished is completed here too).
TEST_F(FleetOperator, StatusOfAnInstanceReadsItsUnit) {
  db::create_tables(pool());
  sql("INSERT INTO skill_queue (skill, position, state, attempt, owner, repo_name, github_url) VALUES "
      "('Go', 1, 'completed', 1, 'other-b', 'go-demo-skill', 'https://github.com/quorvane-systems/go-demo-skill'), "
      "('Rust', 2, 'pending', 0, NULL, NULL, NULL)");
  const fs::path units = agent.root() / "units";
  const fs::path instances = agent.root() / "instances";
  fs::create_directories(units);
  fs::create_directories(instances / "a");
  write_file(instances / "a" / "state.json", R"({"completed": [], "failed": [], "in_progress": null})");
  write_file(agent.root() / "fleet.env", "# the fleet's shared settings\nDATABASE_URL=\"" + url() + "\"\n");
  write_file(units / "portfolio-agent@.service",
             "[Unit]\nDescription=fleet instance %i\n[Service]\n"
             "WorkingDirectory=" + (instances / "%i").string() + "\n"
             "Environment=QUORVANE_STATE_DIR=" + (instances / "%i").string() + "\n"
             "Environment=QUORVANE_SKILL_FILE=" + (agent.root() / "skill.md").string() + "\n"
             "Environment=SKILL_QUEUE=postgres\nEnvironment=INSTANCE_ID=%H-%i\n"
             "EnvironmentFile=" + (agent.root() / "fleet.env").string() + "\n"
             "EnvironmentFile=-" + (agent.root() / "fleet-%i.env").string() + "\n");
  // The caller's own settings are not the instance's.
  agent.env["QUORVANE_FLEET_UNIT"] = (units / "portfolio-agent@.service").string();
  agent.env["SKILL_QUEUE"] = std::nullopt;
  agent.env["DATABASE_URL"] = "postgresql://quorvane@127.0.0.1:1/elsewhere";
  agent.env["INSTANCE_ID"] = std::nullopt;

  const AgentResult json = agent.run({"--status", "a", "--json"});
  ASSERT_EQ(json.exit_status, 0) << json.output;
  const Json report = Json::parse(json.output);
  EXPECT_EQ(report["agent_dir"], (instances / "a").string());
  EXPECT_FALSE(report.contains("skills")) << "this instance's state.json is not the fleet's view";
  ASSERT_EQ(report["fleet"].size(), 2u) << json.output;
  EXPECT_EQ(report["fleet"][0]["skill"], "Go");
  EXPECT_EQ(report["fleet"][0]["state"], "completed");
  EXPECT_EQ(report["fleet"][0]["owner"], "other-b");
  EXPECT_EQ(report["fleet"][1]["state"], "pending");

  const AgentResult text = agent.run({"--status", "a"});
  ASSERT_EQ(text.exit_status, 0) << text.output;
  EXPECT_NE(text.output.find("Agent directory: " + (instances / "a").string()), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find("pending      Go"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("completed  Go  [other-b]"), std::string::npos) << text.output;

  // An instance name that is not plain, and a unit that is not there, are refused with the reason.
  for (const auto& [args, says] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--status", "../a"}, "instance name '../a'"}}) {
    const AgentResult refused = agent.run(args);
    EXPECT_EQ(refused.exit_status, 1) << refused.output;
    EXPECT_NE(refused.output.find(says), std::string::npos) << refused.output;
  }
  agent.env["QUORVANE_FLEET_UNIT"] = (units / "missing@.service").string();
  const AgentResult missing = agent.run({"--status", "a"});
  EXPECT_EQ(missing.exit_status, 1) << missing.output;
  EXPECT_NE(missing.output.find("missing@.service"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace quorvane::testing

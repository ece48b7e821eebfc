// Three real agents over one shared skill list in a throw-away PostgreSQL: each skill is built and
// published by exactly one of them, every row ends completed and no project directory is left.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "db/pg_fixture.hpp"
#include "e2e/agent_harness.hpp"
#include "quorvane/db/create_tables.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "repo create" calls of the stand-in gh, by repository name, from its shared record file.
std::map<std::string, int> repositories_created(const fs::path& record) {
  std::map<std::string, int> out;
  const std::string text = read_file(record);
  std::vector<std::string> fields;
  std::string field;
  for (const char ch : text) {
    if (ch != '\0') {
      field += ch;
      continue;
    }
    fields.push_back(field);
    field.clear();
  }
  for (std::size_t i = 0; i + 2 < fields.size(); ++i)
    if (fields[i] == "arg=repo" && fields[i + 1] == "arg=create") ++out[fields[i + 2].substr(4)];
  return out;
}

class FleetEndToEnd : public db::testing::PgTest {
 protected:
  // An agent of the fleet on the test's database, publishing into the shared remotes.
  AgentInstall& add_agent(const std::vector<std::string>& skills) {
    auto& agent = *agents.emplace_back(std::make_unique<AgentInstall>());
    // The plain agent finds the fleet program beside itself and hands over to it.
    fs::create_hard_link(QUORVANE_FLEET_BINARY, agent.agent_dir() / "portfolio-agent-fleet");
    agent.write_skills(skills);
    agent.env["PROJECTS_API_URL"] = backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = model.url();
    agent.env["WS_URL"] = link->base_url();
    agent.env["SKILL_QUEUE"] = "postgres";
    agent.env["DATABASE_URL"] = url();
    agent.env["INSTANCE_ID"] = "box-" + std::to_string(agents.size() - 1);
    agent.env["FAKE_GH_REMOTE_ROOT"] = shared.path().string();
    agent.env["FAKE_GH_RECORD"] = (shared.path() / "gh-calls").string();
    agent.env["GIT_CONFIG_KEY_0"] = "url." + (shared.path() / "quorvane-systems").string() + "/.insteadOf";
    return agent;
  }

  FakeBackend backend;
  FakeModel model;
  fakes::WsServerThread link;
  TempDir shared{"fleet-github"};
  std::vector<std::unique_ptr<AgentInstall>> agents;
};

TEST_F(FleetEndToEnd, ThreeAgentsBuildEachSkillOnce) {
  db::create_tables(pool());
  const std::vector<std::string> skills = {"Go", "Rust", "Zig", "Elixir", "Haskell", "OCaml"};
  for (int i = 0; i < 3; ++i) add_agent(skills);
  for (auto& agent : agents) agent->start();
  for (auto& agent : agents)
    EXPECT_TRUE(agent->wait_for_output("All skills have been built! Sleeping for 1 hour...", 90s)) << agent->output();
  for (auto& agent : agents) agent->signal(SIGTERM);
  std::map<std::string, int> builders;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const AgentResult result = agents[i]->finish();
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_NE(result.output.find("Skill list shared through PostgreSQL as instance box-" + std::to_string(i)),
              std::string::npos)
        << result.output;
    for (const auto& skill : skills)
      if (result.output.find("=== Building portfolio project for: " + skill + " ===") != std::string::npos)
        ++builders[skill];
    EXPECT_TRUE(fs::is_empty(agents[i]->projects_dir())) << "a project directory was left";
  }
  // Each instance names itself in its heartbeats.
  std::set<std::string> beating;
  for (const auto& request : backend.requests())
    if (request.path.ends_with("/heartbeat")) beating.insert(Json::parse(request.body).value("instance_id", std::string()));
  EXPECT_EQ(beating, (std::set<std::string>{"box-0", "box-1", "box-2"}));
  // --status shows the whole fleet from the table, whichever instance asks.
  const AgentResult status = agents[2]->run({"--status", "--json"});
  ASSERT_EQ(status.exit_status, 0) << status.output;
  const Json fleet = Json::parse(status.output)["fleet"];
  ASSERT_EQ(fleet.size(), skills.size());
  for (const auto& row : fleet) {
    EXPECT_EQ(row["state"], "completed");
    EXPECT_EQ(row["attempt"], 1);
    EXPECT_TRUE(row["lease_left_s"].is_null());
  }
  auto created = repositories_created(shared.path() / "gh-calls");
  const auto rows = sql("SELECT skill, state, owner, repo_name, github_url FROM skill_queue ORDER BY position");
  ASSERT_EQ(rows.size(), skills.size());
  for (const auto& row : rows.rows) {
    const std::string skill = row[0].value();
    SCOPED_TRACE(skill);
    EXPECT_EQ(row[1], "completed");
    EXPECT_EQ(builders[skill], 1);
    ASSERT_TRUE(row[3].has_value());
    EXPECT_EQ(created["quorvane-systems/" + *row[3]], 1);
    EXPECT_TRUE(fs::exists(shared.path() / "quorvane-systems" / (*row[3] + ".git")));
    EXPECT_TRUE(row[4].has_value());
  }
}

// The plain agent runs the shared list only through the fleet program beside it, and refuses a
// setting it does not know before doing anything.
TEST(FleetHandOver, MissingProgramOrUnknownQueueStopsTheStart) {
  struct Case {
    const char* name;
    std::string queue;
    bool fleet_program;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"unknown queue", "redis", false, 1, "skill_queue must be \"local\" or \"postgres\", not \"redis\""},
      {"no fleet program", "postgres", false, 1, "portfolio-agent-fleet"},
      {"handed over", "postgres", true, 1, "cannot read the shared skill list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentInstall agent;
    agent.write_skills({"Go"});
    if (c.fleet_program) fs::create_hard_link(QUORVANE_FLEET_BINARY, agent.agent_dir() / "portfolio-agent-fleet");
    agent.env["SKILL_QUEUE"] = c.queue;
    agent.env["DATABASE_URL"] = "postgresql://quorvane@127.0.0.1:1/none";
    const AgentResult result = agent.run({"--status"});
    EXPECT_EQ(result.exit_status, c.status) << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << result.output;
  }
}

// An agent stopped for longer than its lease loses the skill: another one builds and publishes it,
// and the stopped one, continued, never runs gh for it and records nothing.
TEST_F(FleetEndToEnd, AnAgentStoppedPastItsLeaseNeverPublishes) {
  db::create_tables(pool());
  auto& slow = add_agent({"Go"});
  slow.env["FAKE_CLAUDE_SLEEP"] = "2";
  slow.start();
  ASSERT_TRUE(slow.wait_for_output("Claimed 'Go' from the shared list (attempt 1)", 30s)) << slow.output();
  slow.signal(SIGSTOP);
  auto& other = add_agent({"Go"});
  other.start();
  const bool taken = other.wait_for_output("Claimed 'Go' from the shared list (attempt 2)", 30s);
  slow.signal(SIGCONT);
  ASSERT_TRUE(taken) << other.output();
  EXPECT_TRUE(slow.wait_for_output("Lost 'Go' to another instance (attempt 1): nothing recorded", 30s)) << slow.output();
  EXPECT_TRUE(other.wait_for_output("All skills have been built! Sleeping for 1 hour...", 60s)) << other.output();
  EXPECT_TRUE(slow.wait_for_output("All skills have been built! Sleeping for 1 hour...", 60s)) << slow.output();
  for (auto& agent : agents) agent->signal(SIGTERM);
  for (auto& agent : agents) EXPECT_EQ(agent->finish().exit_status, 0);
  const std::string calls = read_file(shared.path() / "gh-calls");
  EXPECT_EQ(calls.find("cwd=" + slow.root().string()), std::string::npos) << "the stopped agent ran gh";
  EXPECT_NE(calls.find("cwd=" + other.root().string()), std::string::npos);
  const auto row = sql("SELECT state, owner, attempt::text FROM skill_queue WHERE skill = 'Go'");
  EXPECT_EQ(row.rows.at(0).at(0), "completed");
  EXPECT_EQ(row.rows.at(0).at(1), "box-1");
  EXPECT_EQ(row.rows.at(0).at(2), "2");
  EXPECT_TRUE(fs::is_empty(slow.projects_dir()));
}

// A directory left by a killed build is this instance's alone. It is published as it stands only when
// the instance claims its skill again under the name an earlier fence pinned, and only through the
// fence; any other left-over directory is removed at the claim and its skill built afresh.
TEST_F(FleetEndToEnd, ALeftOverBuildIsPublishedOnlyUnderItsPinnedNameThroughTheFence) {
  db::create_tables(pool());
  // Go: pinned by box-0's fence (token 1) before it was killed mid-publication, its lease run out.
  sql("INSERT INTO skill_queue (skill, position, state, attempt, owner, claimed_at, lease_expires_at, repo_name, "
      "fence_token) VALUES ('Go', 1, 'publishing', 1, 'box-0', now() - interval '1 hour', now() - interval '1 minute', "
      "'go-demo-skill', 1), ('Rust', 2, 'pending', 0, NULL, NULL, NULL, NULL, NULL)");
  auto& agent = add_agent({"Go", "Rust"});
  for (const char* name : {"go-demo-skill", "rust-demo-skill"}) {
    fs::create_directories(agent.projects_dir() / name);
    fs::create_directories(agent.projects_dir() / ".repos" / (std::string(name) + ".git"));
  }
  // The fence wrote its token into the agent's repository of the build; the half-build never passed one.
  write_file(agent.projects_dir() / ".repos" / "go-demo-skill.git" / "quorvane-fence", "Go\n1\n");
  write_file(agent.projects_dir() / "go-demo-skill" / "README.md", "# Left over by the killed run\n");
  write_file(agent.projects_dir() / "rust-demo-skill" / "README.md", "# Half built, never fenced\n");
  agent.start();
  EXPECT_TRUE(agent.wait_for_output("All skills have been built! Sleeping for 1 hour...", 90s)) << agent.output();
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;
  EXPECT_NE(result.output.find("Removed the left-over build rust-demo-skill"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Removed the left-over build go-demo-skill"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Publication fence passed: 'Go' publishes as go-demo-skill"), std::string::npos);
  EXPECT_NE(result.output.find("Project dir already exists"), std::string::npos) << result.output;
  const fs::path remotes = shared.path() / "quorvane-systems";
  EXPECT_EQ(git(remotes / "go-demo-skill.git", {"show", "main:README.md"}), "# Left over by the killed run\n");
  EXPECT_EQ(git(remotes / "rust-demo-skill.git", {"show", "main:README.md"}), "# Demo");
  const auto rows = sql("SELECT state, attempt::text FROM skill_queue ORDER BY position");
  EXPECT_EQ(rows.rows.at(0).at(0), "completed");
  EXPECT_EQ(rows.rows.at(0).at(1), "2");
  EXPECT_EQ(rows.rows.at(1).at(0), "completed");
  EXPECT_TRUE(fs::is_empty(agent.projects_dir()));
}

}  // namespace
}  // namespace quorvane::testing

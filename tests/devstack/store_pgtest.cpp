// The stand-in backend with a database URL keeps its records in the platform schema.
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent/backend/portfolio_api.hpp"
#include "db/pg_fixture.hpp"
#include "stack_thread.hpp"
#include "support/run.hpp"

namespace quorvane::devstack {
namespace {

using quorvane::testing::run;

class DevstackDatabase : public db::testing::PgTest {};

// The first stack writes and goes away, the tables are then read with plain SQL, and a second
// stack must find the same record, so records held in memory cannot satisfy the test.
TEST_F(DevstackDatabase, KeepsProjectsAndHeartbeatsInThePlatformTables) {
  StackOptions options = testing::test_options();
  options.database_url = url();
  const std::string key = options.agent_key;
  std::string id;
  {
    // The block ends this stack before the tables are read, so the rows checked below are what it
    // left in the database.
    testing::StackThread stack(options);
    boost::asio::io_context io;
    agent::PortfolioAPI api(stack.url(), key);
    id = run(io, api.create(Json{{"name", "go-starter-skill"}, {"title", "Go"}, {"skill", "Go"},
                                 {"tech_stack", Json::array({"Go", "POSIX shell"})}, {"status", "building"}}))["id"];
    run(io, api.update(id, Json{{"status", "built"}, {"github_url", "git@github.com:o/go-starter-skill.git"}}));
    run(io, agent::send_heartbeat(stack.url(), key));
    // The second beat has the same sender and must refresh the first one's row, as the count of
    // one below requires.
    run(io, agent::send_heartbeat(stack.url(), key));
    // The title differs but the name is taken, which is enough for a 409; the single row found
    // later shows that nothing was added.
    EXPECT_EQ(testing::call(io, "POST", stack.url() + "/api/v1/portfolio",
                            Json{{"name", "go-starter-skill"}, {"title", "again"}, {"skill", "Go"}}, key)
                  .status,
              409u);
    // An id that is no UUID is answered like an unknown project, with 404 rather than a server
    // error.
    EXPECT_EQ(testing::call(io, "PATCH", stack.url() + "/api/v1/portfolio/not-a-uuid", Json{{"status", "built"}}, key)
                  .status,
              404u);
  }

  auto rows = sql("SELECT id::text, name, status::text, github_url, tech_stack::text FROM portfolio_projects");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(0, "id"), id);
  EXPECT_EQ(rows.at(0, "status"), "built");
  EXPECT_EQ(rows.at(0, "github_url"), "git@github.com:o/go-starter-skill.git");
  // Searched as text, so the check does not depend on how the array is formatted.
  EXPECT_NE(rows.at(0, "tech_stack")->find("POSIX shell"), std::string::npos);
  auto beats = sql("SELECT instance_id, component_name, status FROM component_heartbeats");
  ASSERT_EQ(beats.size(), 1u) << "one row per instance, refreshed";
  EXPECT_EQ(beats.at(0, "component_name"), "portfolio-agent");

  // A new stack on the same database sees the records, and lists a queued instruction.
  testing::StackThread again(options);
  boost::asio::io_context io;
  agent::PortfolioAPI api(again.url(), key);
  auto found = run(io, api.lookup("go-starter-skill"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["status"], "built");
  ASSERT_EQ(testing::call(io, "POST", again.url() + "/api/v1/portfolio/instructions",
                          Json{{"name", "go-starter-skill"}, {"instruction", "Add a --top option"}}, key)
                .status,
            200u);
  const Json pending = run(io, api.pending_instructions());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["instruction"], "Add a --top option");
  // Listing an instruction does not use it up: the row still says pending after
  // pending_instructions() has returned it.
  EXPECT_EQ(sql("SELECT instruction_status FROM portfolio_projects").at(0, "instruction_status"), "pending");
}

}  // namespace
}  // namespace quorvane::devstack

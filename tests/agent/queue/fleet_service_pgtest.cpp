#include "agent/queue/fleet_service.hpp"

#include <gtest/gtest.h>

#include "pg_fixture.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/db/create_tables.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {
namespace {

class FleetServiceTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    db::create_tables(pool());
    // A 1.2 s lease renewed every 0.3 s.
    async::set_time_scale(0.01);
  }
  void TearDown() override {
    async::set_time_scale(1);
    PgTest::TearDown();
  }

  std::string column(const std::string& skill, const std::string& name) {
    return sql("SELECT " + name + "::text FROM skill_queue WHERE skill = $1", {skill}).rows.at(0).at(0).value_or("NULL");
  }
};

TEST_F(FleetServiceTest, BuildsAreRecordedWithTheirTokenAndAddress) {
  FleetService a(url(), "a");
  ASSERT_EQ(a.claim({"Go", "Rust"}), "Go");
  EXPECT_TRUE(a.holds("Go"));
  auto hooks = a.context_for("Go");
  EXPECT_EQ(hooks.pinned_name, "");
  ASSERT_TRUE(hooks.fence("go-skill"));
  EXPECT_EQ(column("Go", "state"), "publishing");
  hooks.published(std::string("https://github.com/o/go-skill"));
  a.finish(true, false);
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_EQ(column("Go", "github_url"), "https://github.com/o/go-skill");

  ASSERT_EQ(a.claim({"Go", "Rust"}), "Rust");
  a.context_for("Rust");
  a.finish(false, false);
  EXPECT_EQ(column("Rust", "state"), "failed");
  EXPECT_EQ(column("Rust", "last_error"), "build failed");

  EXPECT_FALSE(a.claim({"Go", "Rust"}));
  EXPECT_EQ(a.idle_seconds(), 3600);
}

// The lease is taken while the coding run goes on: the run is stopped, nothing is published, and the
// new holder's row is left as it is.
TEST_F(FleetServiceTest, ALostLeaseStopsTheChildAndPublishesNothing) {
  FleetService a(url(), "a");
  ASSERT_EQ(a.claim({"Go"}), "Go");
  auto hooks = a.context_for("Go");
  sql("UPDATE skill_queue SET attempt = attempt + 1, owner = 'b', lease_expires_at = now() + interval '1 hour'");
  EXPECT_THROW(process::run({"sleep", "30"}), process::Cancelled);
  EXPECT_FALSE(hooks.fence("go-skill"));
  a.finish(true, false);
  EXPECT_EQ(column("Go", "owner"), "b");
  EXPECT_EQ(column("Go", "state"), "running");
  EXPECT_EQ(column("Go", "repo_name"), "NULL");
  EXPECT_EQ(column("Go", "attempt"), "2");
  // Children run normally again once the build is over.
  EXPECT_EQ(process::run({"printf", "ok"}).out, "ok");
}

TEST_F(FleetServiceTest, AnIdleInstanceLooksAgainSoonWhileOthersHoldSkills) {
  FleetService a(url(), "a"), b(url(), "b");
  ASSERT_EQ(a.claim({"Go"}), "Go");
  EXPECT_FALSE(b.claim({"Go"}));
  EXPECT_EQ(b.idle_seconds(), 30);
  // a dies: its lease lapses on the database's clock and b takes the skill with the next token.
  sql("UPDATE skill_queue SET lease_expires_at = now() - interval '1 second'");
  ASSERT_EQ(b.claim({"Go"}), "Go");
  b.context_for("Go");
  b.finish(true, false);
  EXPECT_EQ(column("Go", "owner"), "b");
  EXPECT_EQ(column("Go", "state"), "completed");
}

// Without the database the fence fails closed after its bounded tries, and a claim reports the error.
TEST(FleetUnreachable, TheFenceGivesUpAndAClaimFails) {
  async::set_time_scale(0.001);
  auto fleet = open_fleet("postgresql://quorvane@127.0.0.1:1/none", "a");
  const Lease lease{"Go", 1, "a", ""};
  EXPECT_FALSE(fleet->fence(lease, "go-skill"));
  FleetService service(std::move(fleet));
  EXPECT_THROW(service.claim({"Go"}), std::exception);
  EXPECT_EQ(service.idle_seconds(), 30);
  async::set_time_scale(1);
}

TEST(InstanceId, OnlyPlainNamesPass) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"", true}, {"host-1_a.b@x", true}, {"a/b", false}, {"a?key=x", false},
                                         {"a b", false}, {std::string(201, 'a'), false}}) {
    SCOPED_TRACE(c.id);
    if (c.ok) EXPECT_EQ(checked_instance_id(c.id), c.id);
    else EXPECT_THROW(checked_instance_id(c.id), std::invalid_argument);
  }
}

}  // namespace
}  // namespace quorvane::agent

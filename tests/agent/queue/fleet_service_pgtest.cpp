#include "agent/queue/fleet_service.hpp"

#include "agent/costs/budget.hpp"
#include "agent/costs/ledger.hpp"

#include <gtest/gtest.h>

#include "pg_fixture.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/db/create_tables.hpp"
#include "quorvane/process/process.hpp"
#include "support/temp_dir.hpp"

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

  std::string column_sum(const std::string& name) {
    return sql("SELECT round(sum(" + name + ")::numeric, 2)::text FROM skill_queue_costs").rows.at(0).at(0).value_or("NULL");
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
  auto hooks = b.context_for("Go");
  ASSERT_TRUE(hooks.fence("go-skill"));
  hooks.published(std::string("https://github.com/o/go-skill"));
  b.finish(true, false);
  EXPECT_EQ(column("Go", "owner"), "b");
  EXPECT_EQ(column("Go", "state"), "completed");
}

// A build whose publication failed is not done: nothing is recorded, the lease runs out, and the next
// holder publishes under the name the fence pinned.
TEST_F(FleetServiceTest, ABuildThatWasNotPublishedGoesBackToTheList) {
  FleetService a(url(), "a"), b(url(), "b");
  ASSERT_EQ(a.claim({"Go"}), "Go");
  auto hooks = a.context_for("Go");
  ASSERT_TRUE(hooks.fence("go-skill"));
  hooks.published(std::nullopt);
  a.finish(true, false);
  EXPECT_EQ(column("Go", "state"), "publishing");
  EXPECT_EQ(column("Go", "owner"), "a");
  sql("UPDATE skill_queue SET lease_expires_at = now() - interval '1 second'");
  ASSERT_EQ(b.claim({"Go"}), "Go");
  auto next = b.context_for("Go");
  EXPECT_EQ(next.pinned_name, "go-skill");
  ASSERT_TRUE(next.fence("go-skill"));
  next.published(std::string("https://github.com/o/go-skill"));
  b.finish(true, false);
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_EQ(column("Go", "attempt"), "2");
}

LedgerEntry spend(const std::string& skill, double usd) {
  LedgerEntry e;
  e.time = "2026-12-15T10:00:00Z";
  e.skill = skill;
  e.stage = CostStage::build;
  e.usage.reported = true;
  e.usage.input_tokens = 1000;
  e.usage.cost_usd = usd;
  e.outcome = RunEnd::ok;
  return e;
}

// Each instance's ledger lines reach the shared table once, and the daily budget weighs every
// instance's spend: what one instance spent pauses the others.
TEST_F(FleetServiceTest, TheDailyBudgetHoldsForTheWholeFleet) {
  quorvane::testing::TempDir dir("fleet-costs");
  const auto ledger_a = dir.path() / "a.jsonl", ledger_b = dir.path() / "b.jsonl";
  append_ledger(ledger_a, spend("Old", 100.0));  // before this start: counted by the run that wrote it
  FleetService a(url(), "a", {}, ledger_a), b(url(), "b", {}, ledger_b);
  const GateSettings budget = parse_gate_settings("tests", "2", "1.00", "");
  const GateSettings unlimited = parse_gate_settings("tests", "2", "", "");

  ASSERT_EQ(a.claim({"Go", "Rust"}), "Go");
  a.context_for("Go");
  append_ledger(ledger_a, spend("Go", 0.40));
  append_ledger(ledger_a, spend("Go", 0.35));
  a.finish(true, false);
  EXPECT_EQ(column_sum("cost_usd"), "0.75");
  EXPECT_EQ(sql("SELECT count(*)::text FROM skill_queue_costs WHERE instance_id = 'a' AND skill = 'Go' "
                "AND input_tokens = 1000").rows.at(0).at(0), "2");
  EXPECT_FALSE(b.budget_pause(budget)) << "$0.75 of $1.00 spent";

  // b's own spend goes over with a's: both pause, until the next midnight UTC.
  ASSERT_EQ(b.claim({"Go", "Rust"}), "Rust");
  b.context_for("Rust");
  append_ledger(ledger_b, spend("Rust", 0.30));
  b.finish(true, false);
  EXPECT_EQ(column_sum("cost_usd"), "1.05");
  for (FleetService* service : {&a, &b}) {
    const auto pause = service->budget_pause(budget);
    ASSERT_TRUE(pause);
    EXPECT_NE(pause->reason.find("$1.05 spent today (UTC) by all instances of $1.00"), std::string::npos) << pause->reason;
    EXPECT_EQ(pause->until, next_utc_midnight(utc_now()));
    EXPECT_FALSE(service->budget_pause(unlimited));
  }
  // Nothing is sent twice, and yesterday's spend does not count.
  EXPECT_FALSE(a.claim({"Go", "Rust"}));
  EXPECT_EQ(column_sum("cost_usd"), "1.05");
  sql("UPDATE skill_queue_costs SET recorded_at = recorded_at - interval '1 day'");
  EXPECT_FALSE(a.budget_pause(budget));
}

// A line written just before the instance died (no claim or finish sent it) goes at the next start,
// and only once; the lines from before the instance first joined never do.
TEST_F(FleetServiceTest, LedgerLinesLeftUnsentByADeadInstanceGoAtItsNextStart) {
  quorvane::testing::TempDir dir("fleet-costs-restart");
  const auto ledger = dir.path() / "ledger.jsonl";
  append_ledger(ledger, spend("Old", 100.0));
  {
    FleetService first(url(), "a", {}, ledger);
    ASSERT_EQ(first.claim({"Go"}), "Go");
    first.context_for("Go");
    append_ledger(ledger, spend("Go", 0.40));
  }  // gone before sending
  EXPECT_EQ(column_sum("cost_usd"), "NULL");
  for (int start = 0; start < 2; ++start) {
    FleetService again(url(), "a", {}, ledger);
    (void)again.claim({"Go"});  // sends first, whatever it then finds
    EXPECT_EQ(column_sum("cost_usd"), "0.40") << "start " << start;
  }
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

#include "agent/queue/fleet_service.hpp"

#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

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

// A ledger line of `usd` for `skill`, written now.
LedgerEntry spend(const std::string& skill, double usd);

TEST_F(FleetServiceTest, BuildsAreRecordedWithTheirTokenAndAddress) {
  FleetService a(url(), "a");
  ASSERT_EQ(a.claim({"Go", "Rust"}), "Go");
  EXPECT_TRUE(a.holds("Go"));
  auto hooks = a.context_for("Go");
  EXPECT_EQ(hooks.pinned_name, "");
  ASSERT_TRUE(hooks.fence("go-skill"));
  EXPECT_EQ(column("Go", "state"), "publishing");
  hooks.published(std::string("https://github.com/o/go-skill"));
  a.finish(BuildEnd::built);
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_EQ(column("Go", "github_url"), "https://github.com/o/go-skill");

  ASSERT_EQ(a.claim({"Go", "Rust"}), "Rust");
  a.context_for("Rust");
  a.finish(BuildEnd::failed);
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
  EXPECT_TRUE(hooks.lost());
  a.finish(BuildEnd::built);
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
  b.finish(BuildEnd::built);
  EXPECT_EQ(column("Go", "owner"), "b");
  EXPECT_EQ(column("Go", "state"), "completed");
}

// A build whose publication failed (GitHub unreachable) is not done and not the skill's fault: it goes
// back at once, its attempt unspent, and the next holder publishes under the name the fence pinned,
// the only one it may push over.
TEST_F(FleetServiceTest, ABuildThatWasNotPublishedGoesBackToTheList) {
  FleetService a(url(), "a"), b(url(), "b");
  ASSERT_EQ(a.claim({"Go"}), "Go");
  auto hooks = a.context_for("Go");
  EXPECT_FALSE(hooks.may_overwrite);
  ASSERT_EQ(hooks.reserve("go-skill"), "go-skill");
  ASSERT_TRUE(hooks.fence("go-skill"));
  hooks.published(std::nullopt);
  a.finish(BuildEnd::built);
  EXPECT_EQ(column("Go", "state"), "pending");
  EXPECT_EQ(column("Go", "spent"), "0");
  EXPECT_EQ(column("Go", "repo_name"), "go-skill");
  EXPECT_EQ(column("Go", "(not_before > now())"), "true");
  EXPECT_FALSE(b.claim({"Go"})) << "claimed during its back-off";
  sql("UPDATE skill_queue SET not_before = now()");
  ASSERT_EQ(b.claim({"Go"}), "Go");
  auto next = b.context_for("Go");
  EXPECT_EQ(next.pinned_name, "go-skill");
  EXPECT_TRUE(next.may_overwrite);
  ASSERT_TRUE(next.fence("go-skill"));
  next.published(std::string("https://github.com/o/go-skill"));
  b.finish(BuildEnd::built);
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_EQ(column("Go", "attempt"), "2");
  EXPECT_EQ(column("Go", "spent"), "0");
}

// Something outside the skill stopped its build (the model API, the database): the skill goes back
// at once with a back-off and no attempt spent, as often as it happens; the history keeps each.
TEST_F(FleetServiceTest, AnInterruptedBuildSpendsNoAttempt) {
  FleetService a(url(), "a");
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    sql("UPDATE skill_queue SET not_before = now()");
    ASSERT_EQ(a.claim({"Go"}), "Go");
    a.context_for("Go");
    a.finish(BuildEnd::interrupted, "the model API is unavailable: 401");
    EXPECT_EQ(column("Go", "state"), "pending");
    EXPECT_EQ(column("Go", "spent"), "0");
  }
  EXPECT_EQ(sql("SELECT count(*)::text FROM skill_queue_errors WHERE skill = 'Go' AND stage = 'interrupted' "
                "AND reason LIKE '%model API%'").rows.at(0).at(0), "4");
  sql("UPDATE skill_queue SET not_before = now()");
  ASSERT_EQ(a.claim({"Go"}), "Go");
  a.context_for("Go");
  a.finish(BuildEnd::failed, "tests failed");
  EXPECT_EQ(column("Go", "state"), "failed");
}

// Two skills whose projects get one name: the second is built under another, reserved before its
// coding run; it does not fail.
TEST_F(FleetServiceTest, ANameClashFailsOverBeforeTheBuild) {
  FleetService a(url(), "a"), b(url(), "b");
  ASSERT_EQ(a.claim({"Lisp", "Scheme"}), "Lisp");
  auto lisp = a.context_for("Lisp");
  ASSERT_EQ(lisp.reserve("paren-skill"), "paren-skill");
  ASSERT_EQ(b.claim({"Lisp", "Scheme"}), "Scheme");
  auto scheme = b.context_for("Scheme");
  EXPECT_EQ(scheme.reserve("paren-skill"), "paren-2-skill");
  EXPECT_EQ(column("Scheme", "repo_name"), "paren-2-skill");
  // A name that fails as a build: freed, so `failed` holds no repository name.
  a.finish(BuildEnd::failed);
  EXPECT_EQ(column("Lisp", "repo_name"), "NULL");
}

// A single agent's completed skills, with their repositories, are completed in the list it joins:
// nothing is built again, and the repository is this list's own (a later build may push over it).
TEST_F(FleetServiceTest, AnAgentJoiningTheListBringsWhatItCompleted) {
  quorvane::testing::TempDir dir("fleet-join");
  const auto projects = dir.path() / "projects", ledger = dir.path() / "ledger.jsonl";
  std::filesystem::create_directories(projects);
  LedgerEntry go = spend("Go", 0.5);
  go.project = "go-cli-skill";
  append_ledger(ledger, go);
  BuildState state = fresh_state();
  state["completed"].push_back("Go");
  {
    FleetService joined(url(), "old", projects, ledger);
    EXPECT_EQ(joined.claim({"Go", "Rust"}, state), "Rust");
    joined.finish(BuildEnd::interrupted, "stopping");
  }
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_EQ(column("Go", "repo_name"), "go-cli-skill");
  EXPECT_EQ(column("Go", "github_url"), "git@github.com:quorvane-systems/go-cli-skill.git");
  // At a later start it is not taken again: an operator's retry stays.
  sql("UPDATE skill_queue SET state = 'pending', not_before = NULL");
  FleetService again(url(), "old", projects, ledger);
  EXPECT_EQ(again.claim({"Go", "Rust"}, state), "Go");
  EXPECT_TRUE(again.context_for("Go").may_overwrite);
}

// The list follows the files: a skill on no instance's list is withdrawn and never claimed, a
// holder of it loses it; back on a list it is pending again.
TEST_F(FleetServiceTest, ASkillOffEveryListIsWithdrawn) {
  quorvane::testing::TempDir dir("fleet-list");
  const auto list = dir.path() / "skill.md";
  std::ofstream(list) << "1. Go\n2. Rust\n3. Zig\n";
  FleetService a(url(), "a"), b(url(), "b");
  a.follow_list(list);
  ASSERT_EQ(b.claim({"Go", "Rust"}), "Go");
  ASSERT_EQ(a.claim({"Go", "Rust", "Zig"}), "Rust");
  a.finish(BuildEnd::failed);
  std::ofstream(list) << "1. Go\n";
  std::filesystem::last_write_time(list, std::filesystem::last_write_time(list) + std::chrono::seconds(2));
  EXPECT_FALSE(a.claim({"Go", "Rust", "Zig"})) << "Zig is on no list now";
  EXPECT_EQ(column("Zig", "state"), "withdrawn");
  EXPECT_EQ(column("Rust", "state"), "failed");
  EXPECT_EQ(column("Go", "state"), "running") << "b's list still names it";
}

LedgerEntry spend(const std::string& skill, double usd) {
  LedgerEntry e;
  e.time = utc_timestamp(utc_now());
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
  a.finish(BuildEnd::failed);
  EXPECT_EQ(column_sum("cost_usd"), "0.75");
  EXPECT_EQ(sql("SELECT count(*)::text FROM skill_queue_costs WHERE instance_id = 'a' AND skill = 'Go' "
                "AND input_tokens = 1000").rows.at(0).at(0), "2");
  EXPECT_FALSE(b.budget_pause(budget)) << "$0.75 of $1.00 spent";

  // b's own spend goes over with a's: both pause, until the next midnight UTC.
  ASSERT_EQ(b.claim({"Go", "Rust"}), "Rust");
  b.context_for("Rust");
  append_ledger(ledger_b, spend("Rust", 0.30));
  b.finish(BuildEnd::failed);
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
  sql("UPDATE skill_queue_costs SET written_at = written_at - interval '1 day'");
  EXPECT_FALSE(a.budget_pause(budget));
}

// Four instances at the last 5 % of the day's budget: one claim reserves it, the others wait. The
// reservation is settled when that build ends.
TEST_F(FleetServiceTest, FourClaimsAtTheLastFivePercentStartOneBuild) {
  sql("INSERT INTO skill_queue_costs (instance_id, skill, stage, cost_usd) VALUES ('old', 'Old', 'build', 0.95)");
  std::vector<std::unique_ptr<FleetService>> fleet;
  for (int i = 0; i < 4; ++i) {
    fleet.push_back(std::make_unique<FleetService>(url(), "box-" + std::to_string(i)));
    fleet.back()->set_budget(1.00, 0.05);
  }
  std::vector<std::thread> racers;
  std::atomic<int> claimed{0};
  for (auto& service : fleet)
    racers.emplace_back([&claimed, s = service.get()] { claimed += s->claim({"Go", "Rust", "Zig", "Lisp"}) ? 1 : 0; });
  for (auto& t : racers) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(sql("SELECT round(sum(reserved_usd)::numeric, 2)::text FROM skill_queue").rows.at(0).at(0), "0.05");
}

// A batch sent again (the mark did not move before the instance died) counts once.
TEST_F(FleetServiceTest, ALedgerLineCountsOnceWhenSentAgain) {
  quorvane::testing::TempDir dir("fleet-resend");
  const auto ledger = dir.path() / "ledger.jsonl";
  {
    FleetService first(url(), "a", {}, ledger);
    append_ledger(ledger, spend("Go", 0.40));
    (void)first.claim({"Go"});
  }
  EXPECT_EQ(column_sum("cost_usd"), "0.40");
  // The mark lost: the whole ledger goes again.
  std::ofstream(dir.path() / "ledger.jsonl.sent") << "0\n";
  FleetService again(url(), "a", {}, ledger);
  (void)again.claim({"Go"});
  EXPECT_EQ(column_sum("cost_usd"), "0.40");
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
  const Lease lease{"Go", 1, "a", "", 0, 0};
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

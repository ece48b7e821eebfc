#include "agent/queue/skill_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "agent/queue/lease_keeper.hpp"
#include "pg_fixture.hpp"
#include "quorvane/db/create_tables.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

class SkillQueueTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    db::create_tables(pool());
  }

  SkillQueue queue(const std::string& owner, QueueTiming timing = {}) { return SkillQueue(pool(), owner, timing); }

  // The lease ends now on the database's clock, as if its owner had stopped renewing.
  void expire(const std::string& skill) {
    sql("UPDATE skill_queue SET lease_expires_at = now() - interval '1 second' WHERE skill = $1", {skill});
  }

  std::string column(const std::string& skill, const std::string& name) {
    return sql("SELECT " + name + "::text FROM skill_queue WHERE skill = $1", {skill}).rows.at(0).at(0).value_or("NULL");
  }
};

TEST_F(SkillQueueTest, ClaimsFollowTheListAndSeedingAddsOnlyWhatIsMissing) {
  auto a = queue("a");
  EXPECT_EQ(a.seed({"Rust", "Go", "C++", "Go"}), 3u);
  EXPECT_EQ(queue("b").seed({"Go", "Zig", "Rust"}), 1u);  // a second instance's list
  std::vector<std::string> order;
  while (auto lease = a.claim()) {
    EXPECT_EQ(lease->attempt, 1);
    order.push_back(lease->skill);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Rust", "Go", "C++", "Zig"}));
  EXPECT_EQ(column("Zig", "state"), "running");
  EXPECT_EQ(column("Zig", "owner"), "a");
}

TEST_F(SkillQueueTest, ConcurrentClaimersTakeEachSkillOnce) {
  std::vector<std::string> skills;
  for (int i = 0; i < 200; ++i) skills.push_back("skill " + std::to_string(i) + ", \"quoted\" {x}");
  auto& shared = pool(db::PoolOptions{.pool_size = 16, .max_overflow = 0});
  SkillQueue(shared, "seed").seed(skills);
  std::mutex mutex;
  std::map<std::string, int> claimed;
  std::vector<std::thread> workers;
  for (int w = 0; w < 16; ++w) {
    workers.emplace_back([&, w] {
      SkillQueue q(shared, "worker-" + std::to_string(w));
      while (auto lease = q.claim()) {
        std::lock_guard lock(mutex);
        ++claimed[lease->skill];
      }
    });
  }
  for (auto& t : workers) t.join();
  ASSERT_EQ(claimed.size(), skills.size());
  for (const auto& s : skills) EXPECT_EQ(claimed[s], 1) << s;
}

TEST_F(SkillQueueTest, AnExpiredLeaseIsTakenOverWithTheNextToken) {
  auto a = queue("a"), b = queue("b");
  a.seed({"Go"});
  const auto first = a.claim();
  ASSERT_TRUE(first);
  EXPECT_FALSE(b.claim()) << "a live lease was taken";
  expire("Go");
  const auto second = b.claim();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->skill, "Go");
  EXPECT_EQ(second->attempt, first->attempt + 1);
  EXPECT_EQ(column("Go", "owner"), "b");
}

TEST_F(SkillQueueTest, AStaleTokenLosesEveryTransition) {
  auto a = queue("a"), b = queue("b");
  a.seed({"Go"});
  const auto old = a.claim();
  expire("Go");
  const auto current = b.claim();
  ASSERT_TRUE(old && current);
  // The same owner name with the old token loses too: the token decides, not the name.
  Lease same_owner_old = *current;
  same_owner_old.attempt = old->attempt;

  struct Case {
    const char* name;
    std::function<bool(SkillQueue&, const Lease&)> write;
  };
  const std::vector<Case> cases = {
      {"renew", [](SkillQueue& q, const Lease& l) { return q.renew(l); }},
      {"enter publishing", [](SkillQueue& q, const Lease& l) { return q.enter_publishing(l, "go-skill"); }},
      {"complete", [](SkillQueue& q, const Lease& l) { return q.complete(l, std::string("https://x/y")); }},
      {"fail", [](SkillQueue& q, const Lease& l) { return q.fail(l, "late"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.write(a, *old));
    EXPECT_FALSE(c.write(b, same_owner_old));
  }
  EXPECT_EQ(column("Go", "state"), "running");
  EXPECT_EQ(column("Go", "repo_name"), "NULL");
  // The current holder still goes through every step.
  EXPECT_TRUE(b.renew(*current));
  EXPECT_TRUE(b.enter_publishing(*current, "go-skill"));
  EXPECT_TRUE(b.complete(*current, std::string("https://github.com/o/go-skill")));
  EXPECT_EQ(column("Go", "state"), "completed");
  EXPECT_FALSE(b.fail(*current, "after the end")) << "a finished row changed again";
}

TEST_F(SkillQueueTest, PublishingNeedsTimeLeftAndAFreeNameAndPinsIt) {
  QueueTiming timing;
  timing.publish_margin = 30s;
  auto a = queue("a", timing);
  a.seed({"Go", "Rust"});
  const auto go = a.claim(), rust = a.claim();
  ASSERT_TRUE(go && rust);

  sql("UPDATE skill_queue SET lease_expires_at = now() + interval '5 seconds' WHERE skill = 'Go'");
  EXPECT_FALSE(a.enter_publishing(*go, "go-skill")) << "published with 5 s of a lease left";
  EXPECT_TRUE(a.renew(*go));
  EXPECT_TRUE(a.enter_publishing(*go, "go-skill"));
  EXPECT_EQ(column("Go", "state"), "publishing");
  EXPECT_TRUE(a.enter_publishing(*go, "go-skill")) << "a retried fence of the same name";
  EXPECT_FALSE(a.enter_publishing(*go, "other-skill")) << "the pinned name changed";
  EXPECT_FALSE(a.enter_publishing(*rust, "go-skill")) << "two skills published under one name";
  EXPECT_EQ(column("Rust", "state"), "running");

  // An owner that dies while publishing leaves its name pinned for the next one.
  expire("Go");
  auto b = queue("b", timing);
  const auto next = b.claim();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->skill, "Go");
  EXPECT_EQ(next->repo_name, "go-skill");
  EXPECT_FALSE(b.enter_publishing(*next, "go-again-skill"));
  EXPECT_TRUE(b.enter_publishing(*next, "go-skill"));
}

TEST_F(SkillQueueTest, ASkillThatKeepsKillingItsOwnerEndsFailed) {
  QueueTiming timing;
  timing.max_attempts = 2;
  auto a = queue("a", timing);
  a.seed({"Crash", "Go"});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto lease = a.claim();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->skill, "Crash");
    EXPECT_EQ(lease->attempt, attempt);
    expire("Crash");
  }
  const auto next = a.claim();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->skill, "Go");
  EXPECT_EQ(column("Crash", "state"), "failed");
  EXPECT_NE(column("Crash", "last_error").find("gave up after 2 attempts"), std::string::npos);
  const auto rows = a.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].state, "failed");
  EXPECT_FALSE(rows[0].lease_left_s);
  EXPECT_EQ(rows[1].state, "running");
  ASSERT_TRUE(rows[1].lease_left_s);
  EXPECT_GT(*rows[1].lease_left_s, 100);
}

// The keeper renews on its own connection, and notices at its next renewal that the skill is gone.
TEST_F(SkillQueueTest, KeeperRenewsAndNoticesATakeover) {
  QueueTiming timing;
  timing.renew_every = 20ms;
  auto a = queue("a", timing);
  a.seed({"Go"});
  const auto lease = a.claim();
  ASSERT_TRUE(lease);
  sql("UPDATE skill_queue SET lease_expires_at = now() + interval '1 second' WHERE skill = 'Go'");
  LeaseKeeper keeper(url(), *lease, timing);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (column("Go", "(lease_expires_at > now() + interval '60 seconds')") != "true" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(column("Go", "(lease_expires_at > now() + interval '60 seconds')"), "true") << "not renewed";
  EXPECT_FALSE(keeper.lost());

  sql("UPDATE skill_queue SET attempt = attempt + 1, owner = 'b' WHERE skill = 'Go'");
  while (!keeper.lost() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(keeper.lost());
  EXPECT_EQ(column("Go", "owner"), "b");
}

}  // namespace
}  // namespace quorvane::agent

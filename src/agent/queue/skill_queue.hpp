// The fleet's skill list in PostgreSQL: claim, renew, fence, finish. A claim takes the first pending
// row or an expired lease and raises the attempt number, which every later write must present: an
// instance whose write changes no row has lost the skill. Only the database's clock decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::db {
class Pool;
}

namespace quorvane::agent {

// A claimed skill; `attempt` is the fencing token.
struct Lease {
  std::string skill;
  long long attempt = 0;
  std::string owner;
  std::string repo_name;  // pinned by an earlier owner's fence; empty when none was
};

struct QueueTiming {
  std::chrono::milliseconds lease{120'000};
  std::chrono::milliseconds renew_every{30'000};
  // The least lease time left for a publication to begin: creating and pushing must fit in it.
  std::chrono::milliseconds publish_margin{30'000};
  // Statement time-out of renewals and fences: a stalled server must not hold them.
  std::chrono::milliseconds statement_timeout{5'000};
  // The client's own limit on any answer of the database on the fleet's connections: a server that
  // stops answering without closing the connection costs an error, not a stuck loop or keeper.
  std::chrono::milliseconds reply_timeout{10'000};
  int max_attempts = 3;

  // The design's times shortened by QUORVANE_TIME_SCALE, as the agent's other waits are.
  static QueueTiming scaled();
};

// How a claim locks its row: SKIP LOCKED, or waiting on another claimer's row (the benchmarks' baseline).
enum class ClaimLocking { skip_locked, wait };

// One row as --status shows it; the lease left is the database's, in whole seconds.
struct QueueRow {
  std::string skill;
  int position = 0;
  std::string state;
  long long attempt = 0;
  int max_attempts = 0;
  std::string owner;
  std::optional<long long> lease_left_s;
  std::string repo_name;
  std::string github_url;
  std::string last_error;
};

class SkillQueue {
 public:
  SkillQueue(db::Pool& pool, std::string owner, QueueTiming timing = {},
             ClaimLocking locking = ClaimLocking::skip_locked);

  const std::string& owner() const { return owner_; }
  const QueueTiming& timing() const { return timing_; }

  // Adds the skills not listed yet, in list order after those there are; returns how many were added.
  std::size_t seed(const std::vector<std::string>& skills);
  // The first claimable skill in list order, or none. A skill claimed more often than its attempts
  // allow ends failed and the next one is tried.
  std::optional<Lease> claim();
  // Pushes the lease's end out. False: the skill is no longer ours. Throws db::Error when the
  // database cannot say.
  bool renew(const Lease& lease);
  // The fence before anything is published: running (or already publishing under this name), our
  // token, enough lease left, and the repository name free; the name is then pinned to the skill.
  bool enter_publishing(const Lease& lease, const std::string& repo_name);
  bool complete(const Lease& lease, const std::optional<std::string>& github_url);
  bool fail(const Lease& lease, const std::string& error);
  std::vector<QueueRow> rows();

 private:
  db::Pool& pool_;
  std::string owner_;
  QueueTiming timing_;
  ClaimLocking locking_;
};

}  // namespace quorvane::agent

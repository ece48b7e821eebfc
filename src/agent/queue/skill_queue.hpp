// The fleet's skill list in PostgreSQL: claim, renew, fence, finish. A claim takes the first pending
// row or an expired lease and raises the attempt number, which every later write must present: an
// instance whose write changes no row has lost the skill. Only the database's clock decides.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::db {
class Connection;
class Pool;
}

namespace quorvane::agent {

// A claimed skill; `attempt` is the fencing token.
struct Lease {
  std::string skill;
  long long attempt = 0;
  std::string owner;
  std::string repo_name;     // reserved or pinned by an earlier holder; empty when none was
  long long fence_token = 0;  // the token that passed the fence under repo_name; 0: none did
  double reserved_usd = 0;    // what this claim reserved of the fleet's daily budget

  // An earlier holder passed the fence under repo_name: a repository of that name is this list's own.
  bool pinned() const { return fence_token != 0 && !repo_name.empty(); }
};

// The fleet's daily budget at a claim: the claim reserves `reserve_usd` against the day's spend plus
// the open reservations of live leases, and is refused once those reach `daily_usd`. A negative
// reserve asks for an estimate: the mean cost of a skill so far (a hundredth of the budget before any).
struct BudgetClaim {
  double daily_usd = 0;
  double reserve_usd = 0;
};

struct ClaimResult {
  std::optional<Lease> lease;
  // Set when the budget refused the claim: the day's spend plus the open reservations.
  std::optional<double> committed_usd;
};

// How reserving a repository name for a held skill went.
enum class NameReservation { reserved, taken, lost };

// One ended attempt of a skill, for --status SKILL.
struct AttemptError {
  std::string time;  // the database's, UTC
  long long attempt = 0;
  std::string instance;
  std::string stage;
  std::string reason;
};

// What an operator's command did: the row's state before, or none when the command did not apply.
struct SteerResult {
  bool applied = false;
  std::string state;  // the row's state (after, when applied); empty: no such skill
};

struct QueueTiming {
  std::chrono::milliseconds lease{120'000};
  std::chrono::milliseconds renew_every{30'000};
  // The least lease time left for a publication to begin: creating and pushing must fit in it.
  std::chrono::milliseconds publish_margin{30'000};
  // An instance stops its build and its publication this long before its lease, as it last renewed
  // it, runs out, whether or not the database answers: a slow clock or a late kill stays inside it.
  std::chrono::milliseconds deadline_margin{10'000};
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
  int spent = 0;  // attempts used up; a lease given back for an outage spends none
  std::string owner;
  std::optional<long long> lease_left_s;
  std::string repo_name;
  std::string github_url;
  std::string last_error;
  std::optional<long long> wait_left_s;  // a given-back skill's back-off left
};

class SkillQueue {
 public:
  SkillQueue(db::Pool& pool, std::string owner, QueueTiming timing = {},
             ClaimLocking locking = ClaimLocking::skip_locked);

  const std::string& owner() const { return owner_; }
  const QueueTiming& timing() const { return timing_; }

  // Adds the skills not listed yet, in list order after those there are; returns how many were added.
  // One transaction under an advisory lock, so lists seeded at once never interleave. The list is
  // this owner's from now on: a skill on no instance's list is withdrawn (a holder loses it; a
  // publication goes on), one back on a list is pending again. `completed` (skill, repository name
  // or empty) are skills this instance finished before it joined: they end completed, never built.
  std::size_t seed(const std::vector<std::string>& skills,
                   const std::vector<std::pair<std::string, std::string>>& completed = {});
  // The first claimable skill in list order, or none. A skill whose lease lapsed more often than its
  // attempts allow ends failed (orphaned while publishing) and the next one is tried.
  std::optional<Lease> claim();
  // The same, against the fleet's daily budget: reserved in the claim's own transaction.
  ClaimResult claim(const std::optional<BudgetClaim>& budget);
  // The skill goes back to the list at once, its attempt not spent, claimable again after `delay`
  // (an outage, a budget crossed, a stop: nothing the skill did). Its name stays reserved or pinned.
  bool give_back(const Lease& lease, const std::string& stage, const std::string& reason,
                 std::chrono::milliseconds delay);
  // Reserves the repository name right after the project description, before the coding run.
  NameReservation reserve_name(const Lease& lease, const std::string& repo_name);
  // Pushes the lease's end out. False: the skill is no longer ours. Throws db::Error when the
  // database cannot say.
  bool renew(const Lease& lease);
  // The fence before anything is published: running (or already publishing under this name), our
  // token, enough lease left, and the repository name free; the name is then pinned to the skill.
  bool enter_publishing(const Lease& lease, const std::string& repo_name);
  // A publication whose name turned out to belong to a repository made outside this list moves to
  // another name, fenced as before; false when that name is another skill's or the skill not ours.
  bool rename_publication(const Lease& lease, const std::string& from, const std::string& to);
  bool complete(const Lease& lease, const std::optional<std::string>& github_url);
  // A running skill whose own build failed: failed, its unpublished name freed. A publication is
  // never failed this way (fenced to the end: it is given back or orphaned).
  bool fail(const Lease& lease, const std::string& error);
  // Adds a line to the skill's error history.
  void note_error(const Lease& lease, const std::string& stage, const std::string& reason);
  std::vector<QueueRow> rows();
  std::vector<AttemptError> errors(const std::string& skill);
  // The day's spend of every instance plus the open reservations of live leases.
  double committed_today();

  // The operator's steering, each one statement on the row's state. retry: failed, orphaned or
  // withdrawn back to pending with its attempts unspent (a pinned name kept, so a publication goes
  // out under it). withdraw: never claimed again (a holder loses it; not while publishing). release:
  // a held lease given back now (its holder loses it at its next renewal).
  SteerResult retry(const std::string& skill);
  SteerResult withdraw(const std::string& skill);
  SteerResult release(const std::string& skill);

 private:
  void note(db::Connection& c, const Lease& lease, const std::string& stage, const std::string& reason);
  SteerResult steer(const std::string& skill, const std::string& sql);

  db::Pool& pool_;
  std::string owner_;
  QueueTiming timing_;
  ClaimLocking locking_;
};

}  // namespace quorvane::agent

// The shared skill list as the service sees it: seed, claim, keep the lease while building, fence
// before publishing, finish. Only portfolio-agent-fleet links the PostgreSQL side; the plain agent
// hands itself over to that program when the settings ask for the shared list, so it never maps libpq.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/queue/skill_queue.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

inline constexpr const char* FLEET_PROGRAM = "portfolio-agent-fleet";

class Fleet {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Fleet() = default;
  // Adds what the list lacks (each instance brings its skill.md), withdraws what no list names any
  // more, and takes `completed` (skill, repository) as finished; throws db::Error.
  virtual void seed(const std::vector<std::string>& skills,
                    const std::vector<std::pair<std::string, std::string>>& completed) = 0;
  virtual ClaimResult claim(const std::optional<BudgetClaim>& budget) = 0;
  // True while some skill is not finished: pending, or held by an instance whose lease may lapse.
  virtual bool unfinished() = 0;
  // Starts renewing the lease off the event loop; stop_keeping() ends it. `granted`: when the claim
  // was sent.
  virtual void keep(const Lease& lease, Clock::time_point granted) = 0;
  virtual void stop_keeping() = 0;
  // True once a renewal found the skill taken by another instance, or the local deadline passed.
  virtual bool lost() const = 0;
  // Only the local deadline passed (the database may still say the lease is ours).
  virtual bool expired() const = 0;
  // The publication fence, retried a bounded number of times while the database cannot be reached,
  // never past the local deadline. False: nothing may be published.
  virtual bool fence(const Lease& lease, const std::string& repo_name) = 0;
  virtual NameReservation reserve_name(const Lease& lease, const std::string& repo_name) = 0;
  virtual bool rename_publication(const Lease& lease, const std::string& from, const std::string& to) = 0;
  virtual bool give_back(const Lease& lease, const std::string& stage, const std::string& reason,
                         std::chrono::milliseconds delay) = 0;
  virtual bool complete(const Lease& lease, const std::optional<std::string>& github_url) = 0;
  virtual bool fail(const Lease& lease, const std::string& error) = 0;
  virtual std::vector<QueueRow> rows() = 0;
  // The fleet's spend: ledger lines added all or none (each once, by instance and line number), and
  // the day's sum of every instance's.
  virtual void record_costs(const std::vector<Json>& entries, long long first_line) = 0;
  virtual double spent_today() = 0;
};

// The fleet on `database_url` for the instance `owner`, with the design's times scaled as the agent's
// waits are. Opens no connection yet. Throws std::logic_error in a program built without it.
std::unique_ptr<Fleet> open_fleet(const std::string& database_url, const std::string& owner);

// True when the settings ask for the shared list (skill_queue=postgres). Throws std::invalid_argument
// for a value other than "local" or "postgres".
bool fleet_configured();

// Called when the settings ask for the shared list. In the plain agent: replaces this process with
// portfolio-agent-fleet from the same directory, with the same arguments; throws when that fails.
// In portfolio-agent-fleet: returns at once.
void hand_over_to_fleet(char** argv);

// What --check asks of the fleet's database: does it answer, and does it hold the fleet's tables.
struct FleetDatabase {
  bool reachable = false;
  std::vector<std::string> missing;  // the fleet's tables it lacks
  std::string detail;                // the server and database (no password), or why it did not answer
};

// Opens one connection to `database_url` with a short time-out and looks for the fleet's tables;
// changes nothing. In the plain agent: not reachable, with the reason.
FleetDatabase probe_fleet_database(const std::string& database_url);

// --status's part for the shared list: every skill with its state, holder, lease left and attempts.
// Returns the exit status.
int print_fleet_status(bool json, std::ostream& out, std::ostream& err);

// --status SKILL: one skill's row and the history of its attempts that ended without completing it.
int print_fleet_skill(const std::string& skill, bool json, std::ostream& out, std::ostream& err);

// --retry, --withdraw, --release SKILL: the operator steers one skill. Returns the exit status.
int steer_fleet_skill(const std::string& verb, const std::string& skill, std::ostream& out, std::ostream& err);

}  // namespace quorvane::agent

/*
 * Puts the shared skill list in Postgres behind the Fleet interface and gives operators commands
 * to read and steer it. The lease ties the Fleet calls together: keep starts a LeaseKeeper for it,
 * fence must pass before anything is published, and complete, fail or give_back report how the
 * work ended. SkillQueue does the database work, while the keeper supplies the local view of
 * whether the lease still holds. The operator commands do not use the Fleet object: each opens a
 * small pool of its own and turns exceptions into an error line and exit code 1.
 */
#include "agent/queue/fleet.hpp"

#include <chrono>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agent/queue/fleet_costs.hpp"
#include "agent/queue/lease_keeper.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/db/pool.hpp"
#include "quorvane/db/skill_queue_table.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

// Tries of the publication fence while the database cannot be reached, with doubling waits between.
constexpr int FENCE_TRIES = 5;

// Forwards most calls to SkillQueue and FleetCosts, which work through one pool. The state it adds
// is keeper_, which is null until keep is called and again after stop_keeping; lost, expired and
// fence all have to cope with both cases.
class PostgresFleet final : public Fleet {
 public:
  // One connection at rest; the lease keeper opens its own while a build runs.
  PostgresFleet(std::string url, const std::string& owner)
      : url_(std::move(url)),
        pool_(url_, db::PoolOptions{.pool_size = 1,
                                    .max_overflow = 1,
                                    .timeout = std::chrono::milliseconds(10'000),
                                    .reply_timeout = QueueTiming{}.reply_timeout}),
        queue_(pool_, owner, QueueTiming::scaled()),
        costs_(pool_, owner) {}

  ~PostgresFleet() override { stop_keeping(); }

  void seed(const std::vector<std::string>& skills,
            const std::vector<std::pair<std::string, std::string>>& completed) override {
    queue_.seed(skills, completed);
  }
  ClaimResult claim(const std::optional<BudgetClaim>& budget) override { return queue_.claim(budget); }

  // Only these three states count as open work. A failed, orphaned or withdrawn skill does not
  // keep this true, since it takes an operator's retry to bring it back.
  bool unfinished() override {
    for (const auto& row : queue_.rows())
      if (row.state == "pending" || row.state == "running" || row.state == "publishing") return true;
    return false;
  }

  void keep(const Lease& lease, Clock::time_point granted) override {
    // The old keeper is destroyed before the new one is built. With the assignment alone, the new
    // keeper would be constructed first and both would exist for a moment.
    keeper_.reset();
    keeper_ = std::make_unique<LeaseKeeper>(url_, lease, queue_.timing(), granted);
  }
  void stop_keeping() override { keeper_.reset(); }
  // Without a keeper nothing is known to be lost, so the answer is false.
  bool lost() const override { return keeper_ && keeper_->lost(); }
  // Tells a lease that merely ran past its local deadline from one that was taken: once the keeper
  // reports it taken, this is false even if the deadline has passed as well.
  bool expired() const override { return keeper_ && !keeper_->taken() && keeper_->expired(); }

  // Asks the database for leave to publish. A plain refusal from enter_publishing returns at once;
  // only a db::Error is tried again. False therefore means either that the lease no longer holds
  // or that this could not be settled in time, and in both cases nothing may be published.
  bool fence(const Lease& lease, const std::string& repo_name) override {
    // With a scale of one the waits are 1, 2, 4 and 8 s, 15 s in all, because the fifth failure
    // returns without waiting. A keeper's deadline can end the loop sooner.
    auto wait = async::scaled(1s);
    for (int attempt = 1;; ++attempt) {
      if (lost()) return false;
      // Taken before the query is sent, so that the local deadline counts from a moment no later
      // than the renewal in the database. Using the time of the reply would let this side believe
      // in the lease for longer than the database does.
      const auto sent = Clock::now();
      try {
        const bool passed = queue_.enter_publishing(lease, repo_name);
        // The fence renewed the lease: the local deadline moves with it.
        if (passed && keeper_) keeper_->renewed(sent);
        // The keeper is asked again because the lease may have been lost while the query was under
        // way.
        return passed && !lost();
      } catch (const db::Error&) {
        if (attempt == FENCE_TRIES) return false;
      }
      // Never waits past the local deadline: a fence after it could not be trusted anyway.
      if (keeper_ && Clock::now() + wait >= keeper_->deadline()) return false;
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
  }

  NameReservation reserve_name(const Lease& lease, const std::string& repo_name) override {
    return queue_.reserve_name(lease, repo_name);
  }
  bool rename_publication(const Lease& lease, const std::string& from, const std::string& to) override {
    return queue_.rename_publication(lease, from, to);
  }
  bool give_back(const Lease& lease, const std::string& stage, const std::string& reason,
                 std::chrono::milliseconds delay) override {
    return queue_.give_back(lease, stage, reason, delay);
  }
  bool complete(const Lease& lease, const std::optional<std::string>& github_url) override {
    return queue_.complete(lease, github_url);
  }
  bool fail(const Lease& lease, const std::string& error) override { return queue_.fail(lease, error); }
  std::vector<QueueRow> rows() override { return queue_.rows(); }
  void record_costs(const std::vector<Json>& entries, long long first_line) override {
    costs_.record(entries, first_line);
  }
  double spent_today() override { return costs_.spent_today(); }

 private:
  // Members are built in this order: pool_ reads url_, and queue_ and costs_ are built on pool_.
  // Destruction runs the other way, so the queue and the costs go before the pool they use.
  std::string url_;
  db::Pool pool_;
  SkillQueue queue_;
  FleetCosts costs_;
  std::unique_ptr<LeaseKeeper> keeper_;
};

}  // namespace

std::unique_ptr<Fleet> open_fleet(const std::string& database_url, const std::string& owner) {
  return std::make_unique<PostgresFleet>(database_url, owner);
}

void hand_over_to_fleet(char**) {}

// Never lets a std::exception out; the result tells how far the probe came. If checkout fails,
// reachable stays false. If a later query fails, reachable stays true, and detail holds the error
// in place of the pool's description.
FleetDatabase probe_fleet_database(const std::string& database_url) {
  FleetDatabase out;
  try {
    db::Pool pool(database_url, db::PoolOptions{.pool_size = 1,
                                                .max_overflow = 0,
                                                .timeout = std::chrono::milliseconds(5'000),
                                                .reply_timeout = std::chrono::milliseconds(5'000)});
    out.detail = pool.describe();
    auto connection = pool.checkout();
    out.reachable = true;
    for (const char* table : {db::SKILL_QUEUE_TABLE, db::SKILL_QUEUE_COSTS_TABLE}) {
      // to_regclass gives NULL for an unknown name instead of raising an error, so one absent
      // table does not stop the check of the next. Postgres writes a true boolean as "t".
      const auto rows = connection->exec("SELECT to_regclass($1) IS NOT NULL", {std::string(table)});
      if (rows.rows.at(0).at(0).value_or("f") != "t") out.missing.emplace_back(table);
    }
  } catch (const std::exception& e) {
    // The pool's messages carry host and port, never the password.
    out.detail = e.what();
  }
  return out;
}

int print_fleet_status(bool json, std::ostream& out, std::ostream& err) {
  const auto& settings = config::get_settings();
  std::vector<QueueRow> rows;
  try {
    db::Pool pool(settings.database_url,
                  db::PoolOptions{.pool_size = 1, .max_overflow = 0, .reply_timeout = QueueTiming{}.reply_timeout});
    rows = SkillQueue(pool, std::string()).rows();
  } catch (const std::exception& e) {
    // The pool's messages carry host and port, never the password.
    err << "portfolio-agent: cannot read the shared skill list: " << e.what() << "\n";
    return 1;
  }
  if (json) {
    Json list = Json::array();
    for (const auto& r : rows) {
      Json row = Json::object();
      row["skill"] = r.skill;
      row["position"] = r.position;
      row["state"] = r.state;
      // Empty text is written as null here and below, so a reader of the JSON can tell "none" by
      // type. The keys are present in every row.
      row["owner"] = r.owner.empty() ? Json() : Json(r.owner);
      row["lease_left_s"] = r.lease_left_s ? Json(*r.lease_left_s) : Json();
      row["attempt"] = r.attempt;
      row["max_attempts"] = r.max_attempts;
      row["repo_name"] = r.repo_name.empty() ? Json() : Json(r.repo_name);
      row["github_url"] = r.github_url.empty() ? Json() : Json(r.github_url);
      row["last_error"] = r.last_error.empty() ? Json() : Json(r.last_error);
      list.push_back(std::move(row));
    }
    Json doc = Json::object();
    doc["fleet"] = std::move(list);
    out << doc.dump(2) << "\n";
    return 0;
  }
  std::size_t done = 0;
  // Each comparison adds 0 or 1. With three completed, one failed and two pending skills the
  // heading says "4 of 6"; orphaned and withdrawn ones are not counted as finished.
  for (const auto& r : rows) done += r.state == "completed" || r.state == "failed";
  out << "Fleet (skill_queue=postgres, " << db::redact_password(settings.database_url) << "): " << done << " of "
      << rows.size() << " skills finished\n";
  for (const auto& r : rows) {
    // Pads the state to ten characters to line up the skill names: "pending" gets three spaces and
    // "publishing" fills the column exactly.
    out << "  " << fmt::format("{:<10}", r.state) << " " << r.skill;
    if (!r.owner.empty()) out << "  [" << r.owner << "]";
    // A lease that has run out shows as 0 s here, while the JSON form passes the number on
    // unchanged.
    if (r.lease_left_s) out << "  lease " << (*r.lease_left_s > 0 ? *r.lease_left_s : 0) << " s left";
    out << "  attempt " << r.attempt << "/" << r.max_attempts;
    // The URL takes precedence; the bare repository name is shown only while there is no URL.
    if (!r.github_url.empty()) out << "  " << r.github_url;
    else if (!r.repo_name.empty()) out << "  repository " << r.repo_name;
    if (r.spent > 0) out << "  " << r.spent << " spent";
    if (r.wait_left_s) out << "  claimable in " << *r.wait_left_s << " s";
    if (!r.last_error.empty()) out << "  error: " << r.last_error;
    out << "\n";
    // An orphaned skill needs a decision by the operator, so both possible commands are spelled
    // out. The skill's own name stands in when no repository name was recorded.
    if (r.state == "orphaned")
      out << "             what to do: look at the repository " << (r.repo_name.empty() ? r.skill : r.repo_name)
          << "; then " << FLEET_PROGRAM << " --retry '" << r.skill << "' publishes it again under that name, or --withdraw '"
          << r.skill << "' leaves it as it is\n";
  }
  return 0;
}

namespace {

// The shared list on the configured database, for one operator command.
template <class Use>
int with_queue(std::ostream& err, Use use) {
  const auto& settings = config::get_settings();
  try {
    db::Pool pool(settings.database_url,
                  db::PoolOptions{.pool_size = 1, .max_overflow = 0, .reply_timeout = QueueTiming{}.reply_timeout});
    SkillQueue queue(pool, std::string());
    // The pool and the queue live only for this call, so use must not keep the reference. An
    // exception thrown inside use is caught here as well and gives exit code 1.
    return use(queue);
  } catch (const std::exception& e) {
    err << FLEET_PROGRAM << ": cannot reach the shared skill list: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace

int print_fleet_skill(const std::string& skill, bool json, std::ostream& out, std::ostream& err) {
  return with_queue(err, [&](SkillQueue& queue) {
    // The whole list is read and searched by exact name. The error history is queried only after a
    // match, so an unknown skill costs one query and returns 1.
    std::optional<QueueRow> found;
    for (auto& row : queue.rows())
      if (row.skill == skill) found = std::move(row);
    if (!found) {
      err << FLEET_PROGRAM << ": no skill '" << skill << "' on the shared list\n";
      return 1;
    }
    const auto history = queue.errors(skill);
    if (json) {
      Json doc = Json::object();
      doc["skill"] = found->skill;
      doc["state"] = found->state;
      doc["attempt"] = found->attempt;
      doc["spent"] = found->spent;
      doc["max_attempts"] = found->max_attempts;
      doc["owner"] = found->owner.empty() ? Json() : Json(found->owner);
      doc["repo_name"] = found->repo_name.empty() ? Json() : Json(found->repo_name);
      doc["last_error"] = found->last_error.empty() ? Json() : Json(found->last_error);
      Json lines = Json::array();
      for (const auto& e : history) {
        Json line = Json::object();
        line["time"] = e.time;
        line["attempt"] = e.attempt;
        line["instance"] = e.instance;
        line["stage"] = e.stage;
        line["reason"] = e.reason;
        lines.push_back(std::move(line));
      }
      doc["errors"] = std::move(lines);
      out << doc.dump(2) << "\n";
      return 0;
    }
    // The attempt number and the spent count are separate figures: a line can read "attempt 4 (2
    // of 3 spent)".
    out << found->skill << ": " << found->state << ", attempt " << found->attempt << " (" << found->spent << " of "
        << found->max_attempts << " spent)";
    if (!found->owner.empty()) out << ", " << found->owner;
    if (!found->repo_name.empty()) out << ", repository " << found->repo_name;
    out << "\n";
    if (!found->last_error.empty()) out << "  last error: " << found->last_error << "\n";
    if (history.empty()) out << "  no attempt ended in an error\n";
    for (const auto& e : history)
      out << "  " << e.time << "  attempt " << e.attempt << "  " << e.instance << "  " << e.stage << ": " << e.reason
          << "\n";
    return 0;
  });
}

int steer_fleet_skill(const std::string& verb, const std::string& skill, std::ostream& out, std::ostream& err) {
  return with_queue(err, [&](SkillQueue& queue) {
    SteerResult result;
    // Filled in beside each queue call, so that a refusal can name the states in which the verb
    // applies. It has no effect on the decision, which the queue makes.
    std::string allowed;
    if (verb == "retry") {
      result = queue.retry(skill);
      allowed = "failed, orphaned or withdrawn";
    } else if (verb == "withdraw") {
      result = queue.withdraw(skill);
      allowed = "pending, running, failed or orphaned (a publication under way finishes first)";
    } else if (verb == "release") {
      result = queue.release(skill);
      allowed = "running or publishing";
    } else {
      throw std::invalid_argument("unknown fleet command " + verb);
    }
    // Tested before applied: an empty state means there is no such skill, and the refusal below
    // would have no state to show.
    if (result.state.empty()) {
      err << FLEET_PROGRAM << ": no skill '" << skill << "' on the shared list\n";
      return 1;
    }
    // The skill exists but its state rules the verb out. For a completed skill x, retry prints
    // "'x' is completed; --retry applies only to a skill failed, orphaned or withdrawn".
    if (!result.applied) {
      err << FLEET_PROGRAM << ": '" << skill << "' is " << result.state << "; --" << verb << " applies only to a skill "
          << allowed << "\n";
      return 1;
    }
    out << "'" << skill << "' is " << result.state << " now\n";
    return 0;
  });
}

}  // namespace quorvane::agent

#include "agent/queue/fleet.hpp"

#include <chrono>
#include <ostream>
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

class PostgresFleet final : public Fleet {
 public:
  PostgresFleet(std::string url, const std::string& owner)
      : url_(std::move(url)),
        pool_(url_, db::PoolOptions{.pool_size = 2,
                                    .max_overflow = 0,
                                    .timeout = std::chrono::milliseconds(10'000),
                                    .reply_timeout = QueueTiming{}.reply_timeout}),
        queue_(pool_, owner, QueueTiming::scaled()),
        costs_(pool_, owner) {}

  ~PostgresFleet() override { stop_keeping(); }

  void seed(const std::vector<std::string>& skills) override { queue_.seed(skills); }
  std::optional<Lease> claim() override { return queue_.claim(); }

  bool unfinished() override {
    for (const auto& row : queue_.rows())
      if (row.state == "pending" || row.state == "running" || row.state == "publishing") return true;
    return false;
  }

  void keep(const Lease& lease) override {
    keeper_.reset();
    keeper_ = std::make_unique<LeaseKeeper>(url_, lease, queue_.timing());
  }
  void stop_keeping() override { keeper_.reset(); }
  bool lost() const override { return keeper_ && keeper_->lost(); }

  bool fence(const Lease& lease, const std::string& repo_name) override {
    auto wait = async::scaled(1s);
    for (int attempt = 1;; ++attempt) {
      if (lost()) return false;
      try {
        return queue_.enter_publishing(lease, repo_name);
      } catch (const db::Error&) {
        if (attempt == FENCE_TRIES) return false;
      }
      std::this_thread::sleep_for(wait);
      wait *= 2;
    }
  }

  bool complete(const Lease& lease, const std::optional<std::string>& github_url) override {
    return queue_.complete(lease, github_url);
  }
  bool fail(const Lease& lease, const std::string& error) override { return queue_.fail(lease, error); }
  std::vector<QueueRow> rows() override { return queue_.rows(); }
  void record_costs(const std::vector<Json>& entries) override { costs_.record(entries); }
  double spent_today() override { return costs_.spent_today(); }

 private:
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
  for (const auto& r : rows) done += r.state == "completed" || r.state == "failed";
  out << "Fleet (skill_queue=postgres, " << db::redact_password(settings.database_url) << "): " << done << " of "
      << rows.size() << " skills finished\n";
  for (const auto& r : rows) {
    out << "  " << fmt::format("{:<10}", r.state) << " " << r.skill;
    if (!r.owner.empty()) out << "  [" << r.owner << "]";
    if (r.lease_left_s) out << "  lease " << (*r.lease_left_s > 0 ? *r.lease_left_s : 0) << " s left";
    out << "  attempt " << r.attempt << "/" << r.max_attempts;
    if (!r.github_url.empty()) out << "  " << r.github_url;
    else if (!r.repo_name.empty()) out << "  repository " << r.repo_name;
    if (!r.last_error.empty()) out << "  error: " << r.last_error;
    out << "\n";
  }
  return 0;
}

}  // namespace quorvane::agent

#include "agent/queue/fleet_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agent/costs/ledger.hpp"
#include "agent/home/paths.hpp"
#include "agent/isolation/git.hpp"
#include "agent/ops/status.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

log::Logger& logger() { return log::get(COMPONENT); }

// A finishing write the database could not take is tried again a few times: giving up leaves the
// skill to lapse and be built again.
template <class Write>
bool with_retries(const char* what, const std::string& skill, Write write) {
  auto wait = async::scaled(1s);
  for (int attempt = 1;; ++attempt) {
    try {
      return write();
    } catch (const std::exception& e) {
      if (attempt == 5) {
        logger().error("Shared skill list: cannot record {} of '{}': {}", what, skill, e.what());
        return false;
      }
    }
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

// How much of the ledger the database holds, kept beside it, so that an instance killed between a
// run and sending its line sends it at its next start. Killed between the database taking lines and
// the mark moving, it sends them twice: the fleet's spend then reads high, never low.
std::filesystem::path sent_mark_for(const std::filesystem::path& ledger) {
  return ledger.parent_path() / (ledger.filename().string() + ".sent");
}

std::optional<std::uintmax_t> read_sent_mark(const std::filesystem::path& mark) {
  std::ifstream in(mark);
  std::uintmax_t bytes = 0;
  if (in >> bytes) return bytes;
  return std::nullopt;
}

void write_sent_mark(const std::filesystem::path& mark, std::uintmax_t bytes) {
  const auto part = mark.string() + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0;
  if (written) {
    const std::string text = std::to_string(bytes) + "\n";
    written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
  }
  if (!written || ::rename(part.c_str(), mark.c_str()) != 0) {
    logger().warning("Cannot write {}: {}; ledger lines may be sent again after a restart", mark.string(),
                     std::strerror(errno));
    ::unlink(part.c_str());
  }
}

}  // namespace

FleetService::FleetService(const std::string& database_url, std::string instance_id,
                           std::filesystem::path projects_dir, std::filesystem::path ledger)
    : FleetService(open_fleet(database_url, instance_id), std::move(projects_dir), std::move(ledger)) {
  logger().info("Skill list shared through PostgreSQL as instance {}", instance_id);
}

FleetService::FleetService(std::unique_ptr<Fleet> fleet, std::filesystem::path projects_dir,
                           std::filesystem::path ledger)
    : fleet_(std::move(fleet)), projects_dir_(std::move(projects_dir)), ledger_(std::move(ledger)) {
  if (ledger_.empty()) return;
  std::error_code ec;
  const auto size = std::filesystem::exists(ledger_, ec) ? std::filesystem::file_size(ledger_, ec) : 0;
  if (ec) return;
  if (const auto sent = read_sent_mark(sent_mark_for(ledger_))) {
    // A ledger shorter than the mark was replaced: all of it is new.
    ledger_sent_ = *sent <= size ? *sent : 0;
  } else {
    // The first start on the shared list: what the ledger holds was spent before this instance
    // joined the fleet.
    ledger_sent_ = size;
    write_sent_mark(sent_mark_for(ledger_), ledger_sent_);
  }
}

FleetService::~FleetService() {
  process::set_cancel_check({});
  fleet_->stop_keeping();
}

std::optional<std::string> FleetService::claim(const std::vector<std::string>& skills) {
  if (!seeded_) {
    fleet_->seed(skills);
    seeded_ = true;
  }
  send_costs();
  lease_ = fleet_->claim();
  refused_ = false;
  url_.reset();
  tidy_projects();
  if (!lease_) return std::nullopt;
  logger().info("Claimed '{}' from the shared list (attempt {})", lease_->skill, lease_->attempt);
  return lease_->skill;
}

void FleetService::tidy_projects() {
  if (projects_dir_.empty()) return;
  // One build at a time: between builds every directory here is a killed build's. Its skill went
  // back to the list, and whoever holds it now builds afresh, unless it is ours again under the name
  // an earlier fence pinned.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(projects_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The agent's own repositories (.repos) go with their projects.
    if (name.starts_with(".") || (lease_ && !lease_->repo_name.empty() && name == lease_->repo_name)) continue;
    remove_git_dir(entry.path());
    if (const auto removed = remove_tree(entry.path()))
      logger().warning("Cannot remove the left-over build {}: {}", entry.path().string(), removed.message());
    else
      logger().info("Removed the left-over build {}: its skill went back to the shared list", name);
  }
}

int FleetService::idle_seconds() {
  try {
    return fleet_->unfinished() ? 30 : 3600;
  } catch (const std::exception& e) {
    logger().warning("Shared skill list unreachable: {}", e.what());
    return 30;
  }
}

bool FleetService::holds(const std::string& skill) const { return lease_ && lease_->skill == skill; }

FleetBuildHooks FleetService::context_for(const std::string& skill) {
  if (!holds(skill)) throw std::logic_error("no lease on " + skill);
  fleet_->keep(*lease_);
  // Every child of the build, claude above all, stops within 100 ms of a lost lease.
  process::set_cancel_check([fleet = fleet_.get()] { return fleet->lost(); });
  FleetBuildHooks hooks;
  hooks.pinned_name = lease_->repo_name;
  hooks.fence = [this](const std::string& repo_name) {
    if (fleet_->fence(*lease_, repo_name)) {
      logger().info("Publication fence passed: '{}' publishes as {}", lease_->skill, repo_name);
      return true;
    }
    refused_ = true;
    return false;
  };
  hooks.published = [this](const std::optional<std::string>& url) { url_ = url; };
  return hooks;
}

bool FleetService::send_costs() {
  if (ledger_.empty()) return true;
  std::error_code ec;
  const auto size = std::filesystem::exists(ledger_, ec) ? std::filesystem::file_size(ledger_, ec) : 0;
  if (ec || size <= ledger_sent_) return true;
  // The ledger is written on this thread only: nothing is appended between the size and the read.
  const auto entries = read_ledger(ledger_, ledger_sent_);
  try {
    fleet_->record_costs(entries);
  } catch (const std::exception& e) {
    logger().warning("Shared skill list: costs not recorded yet ({}); tried again before the next claim", e.what());
    return false;
  }
  ledger_sent_ = size;
  write_sent_mark(sent_mark_for(ledger_), ledger_sent_);
  return true;
}

std::optional<BuildPause> FleetService::budget_pause(const GateSettings& settings) {
  if (!settings.daily_budget_usd) return std::nullopt;
  if (!send_costs()) return std::nullopt;
  double spent = 0;
  try {
    spent = fleet_->spent_today();
  } catch (const std::exception& e) {
    logger().warning("Shared skill list: cannot read the fleet's spend: {}", e.what());
    return std::nullopt;
  }
  if (spent < *settings.daily_budget_usd) return std::nullopt;
  BuildPause pause;
  pause.until = next_utc_midnight(utc_now());
  pause.reason = fmt::format("Daily budget reached across the fleet: {} spent today (UTC) by all instances of {} "
                             "(daily_budget_usd); no new build starts until 00:00 UTC",
                             dollars(spent), dollars(*settings.daily_budget_usd));
  pause.status = "paused: the fleet's daily budget is reached, resumes at 00:00 UTC";
  return pause;
}

void FleetService::finish(bool built, bool errored) {
  process::set_cancel_check({});
  const bool lost = fleet_->lost();
  fleet_->stop_keeping();
  send_costs();
  if (!lease_) return;
  const Lease lease = *lease_;
  lease_.reset();
  if (lost || refused_) {
    logger().warning("Lost '{}' to another instance (attempt {}): nothing recorded", lease.skill, lease.attempt);
    return;
  }
  if (errored) return;  // the lease lapses; the skill is tried again
  if (built && !url_) {
    // Fenced but not published (gh or the push failed): the skill is not done. Its lease lapses and
    // the next holder publishes under the pinned name; one that never publishes ends failed after its
    // attempts.
    logger().warning("'{}' was built but not published (attempt {}): it goes back to the shared list", lease.skill,
                     lease.attempt);
    return;
  }
  const bool written = built ? with_retries("the completion", lease.skill, [&] { return fleet_->complete(lease, url_); })
                             : with_retries("the failure", lease.skill, [&] { return fleet_->fail(lease, "build failed"); });
  if (!written) logger().warning("'{}' was not recorded in the shared list (attempt {})", lease.skill, lease.attempt);
}

std::string checked_instance_id(const std::string& instance_id) {
  if (instance_id.size() > 200) throw std::invalid_argument("instance_id is longer than 200 characters");
  for (const char ch : instance_id) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       ch == '-' || ch == '_' || ch == '.' || ch == '@';
    if (!plain) throw std::invalid_argument("instance_id may hold only letters, digits and - _ . @");
  }
  return instance_id;
}

int print_fleet_command_status(const Paths& paths, bool json, std::ostream& out, std::ostream& err) {
  if (!json) {
    const int own = print_status(paths, false, out, err, false);
    out << "\n";
    const int fleet = print_fleet_status(false, out, err);
    return own != 0 ? own : fleet;
  }
  std::ostringstream own_out, fleet_out;
  const int own = print_status(paths, true, own_out, err, false);
  const int fleet = print_fleet_status(true, fleet_out, err);
  Json doc = own == 0 ? Json::parse(own_out.str()) : Json::object();
  if (fleet == 0) doc["fleet"] = Json::parse(fleet_out.str())["fleet"];
  out << doc.dump(2) << "\n";
  return own != 0 ? own : fleet;
}

}  // namespace quorvane::agent

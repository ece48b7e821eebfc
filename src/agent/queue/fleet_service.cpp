#include "agent/queue/fleet_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <map>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "agent/costs/ledger.hpp"
#include "agent/home/skills.hpp"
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
  // Stopped while holding a skill: it goes back at once rather than when its lease lapses.
  if (lease_) give_back(*lease_, "stop", "the instance stopped");
}

void FleetService::set_budget(std::optional<double> daily_usd, std::optional<double> per_run_usd) {
  daily_budget_usd_ = daily_usd;
  per_run_usd_ = per_run_usd;
}

void FleetService::seed(const std::vector<std::string>& skills, const BuildState& state) {
  // What this instance finished before it joined the list, with the repository its ledger names:
  // taken once, at the first start on the shared list, so that an operator's --retry stays.
  std::vector<std::pair<std::string, std::string>> completed;
  const auto mark = projects_dir_.empty() ? std::filesystem::path() : projects_dir_.parent_path() / "fleet.joined";
  std::error_code ec;
  const bool joined = mark.empty() || std::filesystem::exists(mark, ec);
  if (!joined && state.is_object() && state.contains("completed") && state["completed"].is_array()) {
    std::map<std::string, std::string> repos;
    if (!ledger_.empty())
      for (const auto& entry : read_ledger(ledger_, 0)) {
        const auto skill = entry.find("skill"), project = entry.find("project");
        if (skill != entry.end() && skill->is_string() && project != entry.end() && project->is_string() &&
            !project->get<std::string>().empty())
          repos[skill->get<std::string>()] = project->get<std::string>();
      }
    for (const auto& skill : state["completed"])
      if (skill.is_string()) completed.emplace_back(skill.get<std::string>(), repos[skill.get<std::string>()]);
  }
  fleet_->seed(skills, completed);
  if (!joined) {
    std::ofstream(mark) << "joined the shared skill list\n";
    if (!completed.empty())
      logger().info("Shared skill list: {} skill(s) this agent built before are recorded as completed", completed.size());
  }
  seeded_ = true;
}

std::optional<std::string> FleetService::claim(const std::vector<std::string>& skills, const BuildState& state) {
  std::vector<std::string> list = skills;
  if (!skill_file_.empty()) {
    // The list follows the file: a skill removed from every instance's list is withdrawn.
    std::error_code ec;
    const auto changed = std::filesystem::last_write_time(skill_file_, ec);
    // The first seed reads the file too: it may have changed since the start read it.
    if (!ec && (!seeded_ || changed != list_time_)) {
      try {
        list = load_skills(skill_file_);
        if (seeded_) logger().info("{} changed: the shared list follows it ({} skills)", skill_file_.string(), list.size());
        seeded_ = false;
      } catch (const std::exception& e) {
        logger().warning("Cannot read {} again: {}", skill_file_.string(), e.what());
      }
    }
    if (!ec) list_time_ = changed;
  }
  if (!seeded_) seed(list, state);
  send_costs();
  std::optional<BudgetClaim> budget;
  if (daily_budget_usd_) budget = BudgetClaim{*daily_budget_usd_, per_run_usd_ ? *per_run_usd_ : -1};
  const auto sent = Fleet::Clock::now();
  auto claimed = fleet_->claim(budget);
  lease_ = std::move(claimed.lease);
  granted_ = sent;
  refused_ = false;
  no_name_.clear();
  interrupted_.clear();
  url_.reset();
  tidy_projects();
  if (claimed.committed_usd)
    logger().warning("Daily budget: {} spent and reserved by builds under way across the fleet, of {}; no build "
                     "starts until some of it is settled",
                     dollars(*claimed.committed_usd), dollars(*daily_budget_usd_));
  if (!lease_) return std::nullopt;
  logger().info("Claimed '{}' from the shared list (attempt {})", lease_->skill, lease_->attempt);
  return lease_->skill;
}

void FleetService::give_back_unstarted(const std::string& reason) {
  if (!lease_) return;
  const Lease lease = *lease_;
  lease_.reset();
  give_back(lease, "pause", reason);
}

std::chrono::milliseconds FleetService::next_backoff() {
  // One minute, doubling to half an hour, scaled like the other waits.
  const int shift = std::min(interruptions_++, 5);
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(std::chrono::minutes(1) * (1 << shift)));
}

void FleetService::give_back(const Lease& lease, const std::string& stage, const std::string& reason) {
  const auto delay = next_backoff();
  try {
    if (fleet_->give_back(lease, stage, reason, delay))
      logger().warning("Gave '{}' back to the shared list (attempt {} not spent): {}", lease.skill, lease.attempt,
                       reason);
  } catch (const std::exception& e) {
    // The database cannot say: the lease lapses instead.
    logger().warning("Shared skill list: cannot give '{}' back ({}); its lease lapses", lease.skill, e.what());
  }
}

namespace {

constexpr const char* FENCE_MARK = "quorvane-fence";

// What the fence wrote into a build's repository: the skill and the token that passed it.
std::string fence_mark(const std::string& skill, long long token) { return skill + "\n" + std::to_string(token) + "\n"; }

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Another name for a project whose own is held by another skill: "x-skill" becomes "x-2-skill".
std::string alternative_name(const std::string& name, int n) {
  constexpr std::string_view suffix = "-skill";
  if (name.ends_with(suffix))
    return name.substr(0, name.size() - suffix.size()) + "-" + std::to_string(n) + std::string(suffix);
  return name + "-" + std::to_string(n);
}

constexpr int NAME_TRIES = 3;

}  // namespace

void FleetService::tidy_projects() {
  if (projects_dir_.empty()) return;
  // One build at a time: between builds every directory here is a killed build's. Its skill went
  // back to the list, and whoever holds it now builds afresh, unless it is ours again under the name
  // an earlier fence pinned and the directory carries that fence's token: then it passed the tests
  // that let it through the fence. A directory under another token (a half-build) is never published.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(projects_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // The agent's own repositories (.repos) go with their projects.
    if (name.starts_with(".")) continue;
    if (lease_ && lease_->pinned() && name == lease_->repo_name &&
        read_whole(repository_of(entry.path()) / FENCE_MARK) == fence_mark(lease_->skill, lease_->fence_token))
      continue;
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
  fleet_->keep(*lease_, granted_);
  // Every child of the build, claude above all, stops within 100 ms of a lost lease or of the local
  // deadline; none starts after it.
  process::set_cancel_check([fleet = fleet_.get()] { return fleet->lost(); });
  FleetBuildHooks hooks;
  hooks.pinned_name = lease_->repo_name;
  // Only a name this list pinned at an earlier fence may be pushed over: anything else of that name
  // is not this list's.
  hooks.may_overwrite = lease_->pinned();
  hooks.lost = [fleet = fleet_.get()] { return fleet->lost(); };
  hooks.fence = [this](const std::string& repo_name) {
    if (fleet_->fence(*lease_, repo_name)) {
      lease_->repo_name = repo_name;
      logger().info("Publication fence passed: '{}' publishes as {}", lease_->skill, repo_name);
      // The directory carries the token that let it through: only that token's successor may
      // publish it if this instance dies now.
      const auto git_dir = repository_of(projects_dir_ / repo_name);
      std::error_code ec;
      if (!projects_dir_.empty() && std::filesystem::is_directory(git_dir, ec))
        std::ofstream(git_dir / FENCE_MARK, std::ios::binary) << fence_mark(lease_->skill, lease_->attempt);
      return true;
    }
    refused_ = true;
    return false;
  };
  hooks.reserve = [this](const std::string& wanted) -> std::optional<std::string> {
    if (!lease_->repo_name.empty()) return lease_->repo_name;
    for (int n = 1; n <= NAME_TRIES; ++n) {
      const std::string name = n == 1 ? wanted : alternative_name(wanted, n);
      NameReservation result = NameReservation::lost;
      try {
        result = fleet_->reserve_name(*lease_, name);
      } catch (const std::exception& e) {
        interrupted_ = std::string("the shared list could not reserve the name: ") + e.what();
        return std::nullopt;
      }
      if (result == NameReservation::reserved) {
        if (n > 1) logger().warning("Repository name {} is another skill's: '{}' uses {}", wanted, lease_->skill, name);
        lease_->repo_name = name;
        return name;
      }
      if (result == NameReservation::lost) {
        refused_ = true;
        return std::nullopt;
      }
    }
    no_name_ = fmt::format("no free repository name: {} and {} others are held by other skills", wanted, NAME_TRIES - 1);
    return std::nullopt;
  };
  hooks.rename = [this](const std::string& from, const std::string& to) {
    try {
      if (!fleet_->rename_publication(*lease_, from, to)) return false;
    } catch (const std::exception& e) {
      logger().warning("Shared skill list: cannot move '{}' to {}: {}", lease_->skill, to, e.what());
      return false;
    }
    lease_->repo_name = to;
    return true;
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
  // The lines' numbers in the ledger key them in the table: a batch sent again counts once.
  long long first_line = 0;
  {
    std::ifstream in(ledger_, std::ios::binary);
    std::uintmax_t left = ledger_sent_;
    char buffer[8192];
    while (left > 0 && in) {
      in.read(buffer, static_cast<std::streamsize>(std::min<std::uintmax_t>(left, sizeof buffer)));
      const auto got = in.gcount();
      for (std::streamsize i = 0; i < got; ++i) first_line += buffer[i] == '\n';
      left -= static_cast<std::uintmax_t>(got);
      if (got == 0) break;
    }
  }
  try {
    fleet_->record_costs(entries, first_line);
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

void FleetService::finish(BuildEnd end, const std::string& reason) {
  process::set_cancel_check({});
  const bool expired = fleet_->expired();
  const bool lost = fleet_->lost();
  fleet_->stop_keeping();
  send_costs();
  if (!lease_) return;
  const Lease lease = *lease_;
  lease_.reset();
  if (lost && !expired) {
    logger().warning("Lost '{}' to another instance (attempt {}): nothing recorded", lease.skill, lease.attempt);
    return;
  }
  if (expired) {
    // The build stopped before the lease could run out under it (frozen, or cut off from the
    // database). Given back if still ours; else another instance holds it already.
    bool returned = false;
    try {
      returned = fleet_->give_back(lease, "deadline", "the lease was not renewed in time", next_backoff());
    } catch (const std::exception& e) {
      logger().warning("Stopped '{}' at its local deadline (attempt {}): the database cannot be reached ({}); "
                       "nothing recorded, its lease lapses",
                       lease.skill, lease.attempt, e.what());
      return;
    }
    if (returned)
      logger().warning("Stopped '{}' at its local deadline (attempt {}): nothing recorded; gave it back to the "
                       "shared list",
                       lease.skill, lease.attempt);
    else
      logger().warning("Lost '{}' to another instance (attempt {}): nothing recorded", lease.skill, lease.attempt);
    return;
  }
  if (refused_) {
    logger().warning("'{}' is no longer this instance's (attempt {}): nothing published or recorded", lease.skill,
                     lease.attempt);
    give_back(lease, "fence", "the publication fence was refused");
    return;
  }
  if (!no_name_.empty()) {
    logger().error("'{}' cannot be published: {}", lease.skill, no_name_);
    if (!with_retries("the failure", lease.skill, [&] { return fleet_->fail(lease, no_name_); }))
      logger().warning("'{}' was not recorded in the shared list (attempt {})", lease.skill, lease.attempt);
    return;
  }
  if (!interrupted_.empty() || end == BuildEnd::interrupted) {
    give_back(lease, "interrupted", !interrupted_.empty() ? interrupted_ : reason.empty() ? "interrupted" : reason);
    return;
  }
  if (end == BuildEnd::built && !url_) {
    // Fenced but not published (GitHub unreachable, gh or the push failed): not the build's fault.
    // The next holder builds again and publishes under the pinned name.
    give_back(lease, "publish", "built but not published");
    return;
  }
  interruptions_ = 0;
  const bool written =
      end == BuildEnd::built
          ? with_retries("the completion", lease.skill, [&] { return fleet_->complete(lease, url_); })
          : with_retries("the failure", lease.skill,
                         [&] { return fleet_->fail(lease, reason.empty() ? "build failed" : reason); });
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

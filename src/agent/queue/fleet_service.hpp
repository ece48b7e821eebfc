// The service loop's side of a shared skill list: seeds the list once, claims the next skill, keeps
// its lease while it is built (stopping the build's children the moment the lease is lost), fences
// the publication and records the outcome with the skill's token. Lives on the event loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/costs/pause.hpp"
#include "agent/home/state.hpp"
#include "agent/pipeline/gate_settings.hpp"
#include "agent/loop/service.hpp"
#include "agent/queue/fleet.hpp"

namespace quorvane::agent {

struct Command;
struct Paths;

// What a build of a claimed skill adds to its context (see BuildContext).
struct FleetBuildHooks {
  std::function<bool(const std::string& repo_name)> fence;
  std::function<void(const std::optional<std::string>& url)> published;
  std::function<std::optional<std::string>(const std::string& wanted)> reserve;
  std::function<bool(const std::string& from, const std::string& to)> rename;
  std::function<bool()> lost;
  std::string pinned_name;
  bool may_overwrite = false;
};

// How a build of a held skill ended, for finish().
enum class BuildEnd {
  built,        // ran to its end and passed (published or not: the hooks tell)
  failed,       // ran to its end and failed on its own
  interrupted,  // stopped by something outside the skill: the model API, the budget, the database,
                // GitHub, a stop of the instance
};

class FleetService {
 public:
  // `projects_dir`: where this instance's builds lie; empty: none are tidied. `ledger`: this instance's
  // cost ledger, whose lines from now on also go to the database; empty: none do.
  FleetService(const std::string& database_url, std::string instance_id, std::filesystem::path projects_dir = {},
               std::filesystem::path ledger = {});
  explicit FleetService(std::unique_ptr<Fleet> fleet, std::filesystem::path projects_dir = {},
                        std::filesystem::path ledger = {});
  ~FleetService();

  // Seeds the list on first use (and again whenever the skill file changed), then claims; none when
  // nothing is free. Throws when the database cannot be reached (the pass fails and the loop tries
  // again after its pause). A build directory found here then is a killed build's: it is kept only
  // when its name is the one pinned to the skill just claimed and it carries the token of the fence
  // that pinned it (published as it stands, behind the fence), else removed. `state`: this
  // instance's state.json, whose completed skills are taken as finished at the first start.
  std::optional<std::string> claim(const std::vector<std::string>& skills, const BuildState& state = {});
  // The skill file seeding reads again when it changes; empty: the list given to claim() only.
  void follow_list(std::filesystem::path skill_file) { skill_file_ = std::move(skill_file); }
  // The fleet's daily budget and the per-run budget a claim reserves (an estimate when none is set).
  void set_budget(std::optional<double> daily_usd, std::optional<double> per_run_usd);
  // Gives the held skill back before its build started (a pause came after the claim).
  void give_back_unstarted(const std::string& reason);
  // Seconds until the next look when nothing was free: a renewal period while other instances hold
  // skills that may come free, an hour once every skill is finished.
  int idle_seconds();
  // True when the skill is the one this instance claimed last and has not finished.
  bool holds(const std::string& skill) const;
  // Starts keeping the lease and watching it from the children's waits; the hooks go to the build.
  FleetBuildHooks context_for(const std::string& skill);
  // Ends the build of the held skill with its token: completed once published; failed when its own
  // build failed; given back at once (pending after a back-off, its attempt unspent) when something
  // outside the skill stopped it or a built skill could not be published. A lost lease writes nothing.
  void finish(BuildEnd end, const std::string& reason = {});

  // The daily budget over the whole fleet: a pause until the next 00:00 UTC once every instance's
  // spend on the database's UTC day has reached it. Nothing when no budget is set or the database
  // cannot say (then no skill can be claimed either).
  std::optional<BuildPause> budget_pause(const GateSettings& settings);

 private:
  void tidy_projects();
  void seed(const std::vector<std::string>& skills, const BuildState& state);
  // A give-back's wait: doubling while builds keep being interrupted, reset by one that ran.
  std::chrono::milliseconds next_backoff();
  void give_back(const Lease& lease, const std::string& stage, const std::string& reason);
  // Sends the ledger lines written since the last call that succeeded; false when the database did not take them.
  bool send_costs();

  std::unique_ptr<Fleet> fleet_;
  std::filesystem::path projects_dir_;
  std::filesystem::path ledger_;
  std::uintmax_t ledger_sent_ = 0;  // bytes of the ledger already in the database
  bool seeded_ = false;
  std::filesystem::path skill_file_;
  std::filesystem::file_time_type list_time_{};
  std::optional<double> daily_budget_usd_;
  std::optional<double> per_run_usd_;
  std::optional<Lease> lease_;
  std::chrono::steady_clock::time_point granted_{};
  bool refused_ = false;
  std::string interrupted_;  // why the shared list stopped the build (the database)
  std::string no_name_;  // why no repository name could be reserved
  std::optional<std::string> url_;
  int interruptions_ = 0;
};

// Rejects an instance id that cannot stand as one path segment of the link's URL or in logs.
std::string checked_instance_id(const std::string& instance_id);

// --status of the fleet program: this instance's report (its directory, lock, left-overs, costs), then
// the shared list, which alone says what state each skill is in.
int print_fleet_command_status(const Paths& paths, bool json, std::ostream& out, std::ostream& err);

}  // namespace quorvane::agent

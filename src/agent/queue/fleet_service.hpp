// The service loop's side of a shared skill list: seeds the list once, claims the next skill, keeps
// its lease while it is built (stopping the build's children the moment the lease is lost), fences
// the publication and records the outcome with the skill's token. Lives on the event loop's thread.
#pragma once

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
  std::string pinned_name;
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

  // Seeds the list on first use, then claims; none when nothing is free. Throws when the database
  // cannot be reached (the pass fails and the loop tries again after its pause). A build directory
  // found here then is a killed build's: it is kept only when its name is the one pinned to the
  // skill just claimed (published as it stands, behind the fence), else removed.
  std::optional<std::string> claim(const std::vector<std::string>& skills);
  // Seconds until the next look when nothing was free: a renewal period while other instances hold
  // skills that may come free, an hour once every skill is finished.
  int idle_seconds();
  // True when the skill is the one this instance claimed last and has not finished.
  bool holds(const std::string& skill) const;
  // Starts keeping the lease and watching it from the children's waits; the hooks go to the build.
  FleetBuildHooks context_for(const std::string& skill);
  // Ends the build of the held skill: completed (published) or failed with its token, unless the lease
  // was lost (nothing is written), or an error left the build or a built skill was not published
  // (the lease runs out and the skill is tried again).
  void finish(bool built, bool errored);

  // The daily budget over the whole fleet: a pause until the next 00:00 UTC once every instance's
  // spend on the database's UTC day has reached it. Nothing when no budget is set or the database
  // cannot say (then no skill can be claimed either).
  std::optional<BuildPause> budget_pause(const GateSettings& settings);

 private:
  void tidy_projects();
  // Sends the ledger lines written since the last call that succeeded; false when the database did not take them.
  bool send_costs();

  std::unique_ptr<Fleet> fleet_;
  std::filesystem::path projects_dir_;
  std::filesystem::path ledger_;
  std::uintmax_t ledger_sent_ = 0;  // bytes of the ledger already in the database
  bool seeded_ = false;
  std::optional<Lease> lease_;
  bool refused_ = false;
  std::optional<std::string> url_;
};

// Rejects an instance id that cannot stand as one path segment of the link's URL or in logs.
std::string checked_instance_id(const std::string& instance_id);

// --status of the fleet program: this instance's report (its directory, lock, left-overs, costs), then
// the shared list, which alone says what state each skill is in.
int print_fleet_command_status(const Paths& paths, bool json, std::ostream& out, std::ostream& err);

}  // namespace quorvane::agent

#include "agent/queue/fleet_check.hpp"

#include <stdexcept>

#include "agent/queue/fleet.hpp"
#include "agent/queue/fleet_service.hpp"
#include "quorvane/config/settings.hpp"

namespace quorvane::agent {

std::vector<CheckResult> check_fleet() {
  using Verdict = CheckResult::Verdict;
  std::vector<CheckResult> lines;
  const auto& settings = config::get_settings();
  // Instances that fall back to the host's default name would hold each other's leases.
  if (settings.instance_id.empty()) {
    lines.push_back({"fleet", Verdict::fail, "INSTANCE_ID is not set: every instance on this host would share one name",
                     "set INSTANCE_ID per instance (the template unit portfolio-agent@.service sets HOST-NAME)"});
  } else {
    try {
      checked_instance_id(settings.instance_id);
      lines.push_back({"fleet", Verdict::ok, "instance " + settings.instance_id, {}});
    } catch (const std::invalid_argument& e) {
      lines.push_back({"fleet", Verdict::fail, std::string("INSTANCE_ID: ") + e.what(),
                       "name the instance with letters, digits and - _ . @ only"});
    }
  }
  FleetDatabase database = probe_fleet_database(settings.database_url);
  // libpq's messages run over lines: one line per check.
  std::string flat;
  for (const char ch : database.detail) {
    if (ch == '\n' || ch == '\t') {
      if (!flat.empty() && flat.back() != ' ') flat += flat.back() == ':' ? " " : "; ";
    } else {
      flat += ch;
    }
  }
  while (!flat.empty() && (flat.back() == ' ' || flat.back() == ';')) flat.pop_back();
  database.detail = flat;
  if (!database.reachable) {
    lines.push_back({"fleet database", Verdict::fail, "cannot connect: " + database.detail,
                     "set DATABASE_URL to the platform database (postgresql://USER:PASSWORD@HOST:5432/quorvane) and "
                     "make sure the server answers"});
  } else if (!database.missing.empty()) {
    std::string tables;
    for (const auto& t : database.missing) tables += (tables.empty() ? "" : ", ") + t;
    lines.push_back({"fleet database", Verdict::fail, database.detail + " has no " + tables,
                     "run quorvane-db create-tables (with the same DATABASE_URL)"});
  } else {
    lines.push_back({"fleet database", Verdict::ok, database.detail + ": the shared skill list is there", {}});
  }
  return lines;
}

}  // namespace quorvane::agent

// What both programs share of the fleet seam: reading the setting.
#include <stdexcept>

#include "agent/queue/fleet.hpp"
#include "quorvane/config/settings.hpp"

namespace quorvane::agent {

bool fleet_configured() {
  const auto& value = config::get_settings().skill_queue;
  if (value == "postgres") return true;
  if (value == "local") return false;
  throw std::invalid_argument("skill_queue must be \"local\" or \"postgres\", not \"" + value + "\"");
}

}  // namespace quorvane::agent

// portfolio-agent --retry SKILL... and --retry-failed: move recorded skills back to pending, under the
// instance lock and with the service's own atomic save. Refused while an agent runs here.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "agent/home/paths.hpp"

namespace quorvane::agent {

// `skills` empty means every failed skill. Returns the exit status: 0 when saved (or nothing to do
// for --retry-failed), 1 when refused, when a named skill is neither failed nor completed, or on error.
int retry_skills(const Paths& paths, const std::vector<std::string>& skills, bool all_failed, std::ostream& out,
                 std::ostream& err);

}  // namespace quorvane::agent

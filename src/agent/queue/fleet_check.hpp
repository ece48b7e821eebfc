// --check's lines for an instance of a fleet (skill_queue=postgres): its instance id, and the shared
// list's database answering with the fleet's tables in it. A pre-flight that passes here is followed
// by a start that can claim.
#pragma once

#include <vector>

#include "agent/ops/check.hpp"

namespace quorvane::agent {

std::vector<CheckResult> check_fleet();

}  // namespace quorvane::agent

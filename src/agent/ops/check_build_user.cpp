#include "agent/ops/check_build_user.hpp"

#include <fmt/format.h>

#include "agent/isolation/build_user.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {

std::optional<CheckResult> check_build_user(bool root, const std::string& build_sandbox) {
  // Without root the build runs as the service user itself, in a user namespace of its own; with the
  // sandbox off the sandbox line says why that fails.
  if (!root || text::ascii_lower(build_sandbox) == "off") return std::nullopt;
  const BuildUserLookup found = find_build_user();
  if (!found.user)
    return CheckResult{"build user", CheckResult::Verdict::fail, found.problem,
                       "create it (the Debian package does), or run the agent as its own user"};
  return CheckResult{"build user", CheckResult::Verdict::ok,
                     fmt::format("builds run as {} (uid {}, gid {})", found.user->name, found.user->uid,
                                 found.user->gid),
                     {}};
}

}  // namespace quorvane::agent

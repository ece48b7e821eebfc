/*
 * Describes a build's network in one check line, from the egress settings and the sandbox already
 * chosen; the first obstacle found decides the verdict, and the policy is described only when none
 * is left.
 */
#include "agent/ops/check_network.hpp"

#include "agent/egress/gateway.hpp"
#include "agent/egress/policy.hpp"
#include "agent/isolation/build_network.hpp"

namespace quorvane::agent {

CheckResult check_build_network(const SandboxChoice& sandbox) {
  using Verdict = CheckResult::Verdict;
  std::string error;
  const egress::GatewaySettings settings = egress::gateway_settings(error);
  if (!error.empty()) return {"network", Verdict::fail, error, "set BUILD_EGRESS to open, allow or none"};
  // Tested before usable, because a sandbox switched off is a choice and earns a warning, while
  // one that is wanted but cannot be made is a failure.
  if (sandbox.mode == SandboxMode::off)
    return {"network", Verdict::warn,
            "shared with the host (build_sandbox is off): builds reach the host's services and hold the model key",
            "unset BUILD_SANDBOX: builds then get a network of their own"};
  if (!sandbox.usable)
    return {"network", Verdict::fail, "no namespace of its own can be made: " + sandbox.reason,
            sandbox_remedy(sandbox.reason)};
  std::string detail = network_summary(egress::mode_name(settings.policy.mode));
  if (settings.policy.mode == egress::Mode::allow) {
    std::string hosts;
    // The separator goes in front of each host but the first: x and y give "x, y".
    for (const auto& h : settings.policy.allow) hosts += (hosts.empty() ? "" : ", ") + h;
    detail += " (" + (hosts.empty() ? std::string("no host allowed") : hosts) + ")";
  }
  if (settings.api_key.empty()) detail += "; no model key: builds sign in with the operator's claude sign-in";
  return {"network", Verdict::ok, detail, {}};
}

}  // namespace quorvane::agent

// --check's lines about gh: whether it is signed in to the host it publishes to and, when not, the
// real cause as a plain API call shows it (unreachable, certificate, 401, 403 and when it may be tried
// again); a token variable in the agent's environment that gh uses for another host; whether the
// account may create repositories under the owner; and how gh pushes (git_protocol).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "agent/ops/check.hpp"

namespace quorvane::agent {

// The host gh publishes to: GH_HOST, else github.com.
std::string gh_host();

// The lines "gh", "gh token" (only when a stray token is set), "gh owner" and "gh protocol", for
// repositories owned by `owner`. Each gh run is bounded by `timeout`.
std::vector<CheckResult> check_github(const std::string& owner,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

// What `gh api --include /` printed, read as the cause of a failed sign-in: "unreachable: ...",
// "certificate not trusted: ...", "HTTP 401 Bad credentials: ...", "HTTP 403 ...; retry after ...".
std::string gh_failure_cause(int exit_code, const std::string& out, const std::string& err);

}  // namespace quorvane::agent

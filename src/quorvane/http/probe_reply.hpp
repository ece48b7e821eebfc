// The verdict of a probe on a peer's answer to a request that carried a credential.
#pragma once

#include <string>
#include <utility>

#include "quorvane/http/client.hpp"

namespace quorvane::http {

// A peer's answer to a request that carried `credential` ("the agent key", "the token"), as a probe:
// refused (401, 403), another status than 2xx, or accepted. `shown` names the peer.
inline Probe probe_reply(unsigned status, const std::string& shown, const std::string& credential, std::string refused_fix,
                         std::string other_fix) {
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  if (status == 401 || status == 403) return Probe::fail(shown + " refused " + credential + code, std::move(refused_fix));
  if (status / 100 != 2) return Probe::fail(shown + " answered HTTP " + std::to_string(status), std::move(other_fix));
  return Probe::ok(shown + " accepts " + credential);
}

}  // namespace quorvane::http

// The network of a sandboxed run: a namespace of its own (loopback only), and inside it a relay (socat)
// on the sandbox's loopback that carries each connection to the agent's sockets bound into the
// sandbox: the Messages API on one port, the HTTP(S) proxy on the other. The relay holds no secret.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/config/environment.hpp"

namespace quorvane::agent {

// The ports the relay listens on, on the sandbox's own 127.0.0.1.
inline constexpr int kRelayModelPort = 41801;
inline constexpr int kRelayProxyPort = 41802;
// What the build holds in place of the model key.
// Shaped like no real key, so the secret scan does not take a project holding it for a leak.
inline constexpr std::string_view kPlaceholderKey = "placeholder-the-agent-adds-the-model-key";
// The directory of the agent's sockets, in the run's home.
inline constexpr std::string_view kRelayDir = ".agent-relay";

// `command` started behind the relay: a shell starts `socat` for both ports towards the sockets in
// `socket_dir` (as the sandbox sees it), waits until both listen, then execs the command (its exit
// status is the run's). Exit 125 with "the build's relay did not start" when the relay cannot listen.
std::vector<std::string> relayed_command(const std::filesystem::path& socat, const std::filesystem::path& socket_dir,
                                         const std::vector<std::string>& command);

// Points the build at the relay: ANTHROPIC_BASE_URL, the placeholder key (or none, where the build signs
// in itself), the proxy variables in both cases and NO_PROXY for the loopback.
void point_at_relay(config::Environment& env, bool placeholder_key);

// The line --check shows for the build's network.
std::string network_summary(std::string_view egress_mode);

}  // namespace quorvane::agent

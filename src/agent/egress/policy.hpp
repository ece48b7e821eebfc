// Where a build's own traffic may go: the egress proxy's rules. Names are resolved by the agent, and a
// connection is judged by the address it would go to, so that no name can lead a build back into the
// host's network (no rebinding through DNS).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quorvane::agent::egress {

// BUILD_EGRESS: "open" (the public internet), "allow" (only the hosts of BUILD_EGRESS_ALLOW), "none".
enum class Mode { open, allow, none };

struct Policy {
  Mode mode = Mode::open;
  // Host names (lower case); "*.example.org" stands for every name below example.org.
  std::vector<std::string> allow;
};

// The policy for the two settings; nothing, with why in `error`, for a mode that is none of the three.
std::optional<Policy> parse_policy(std::string_view mode, std::string_view allow, std::string& error);

std::string_view mode_name(Mode mode);

// True for an address a build may connect to: not loopback, link-local, private, shared (100.64/10),
// unspecified, multicast, reserved or documentation, nor a cloud metadata address; IPv4 mapped into
// IPv6 is judged as the IPv4 address.
bool public_address(const boost::asio::ip::address& address);

// Whether `host` (a name or an address, as the build asked) may be asked for at all under `policy`;
// when not, why.
std::optional<std::string> host_refused(const Policy& policy, std::string_view host);

// Test hook: the addresses a hosts-format file (QUORVANE_EGRESS_HOSTS_FILE) gives `host`, consulted
// before the system's resolver.
std::vector<boost::asio::ip::address> hosts_file_addresses(std::string_view host);

}  // namespace quorvane::agent::egress

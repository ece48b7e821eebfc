/*
 * Decides where a build may connect, by name and by address. parse_policy() turns the configured
 * mode and host list into a Policy, which host_refused() applies to a host name. public_address()
 * judges a numeric address separately, without looking at the policy, and hosts_file_addresses()
 * looks a name up in an optional file named by the environment. Names are lower-cased on both
 * sides of each comparison, so case does not matter.
 */
#include "agent/egress/policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quorvane/text/text.hpp"

namespace quorvane::agent::egress {
namespace ip = boost::asio::ip;

namespace {

// An IPv4 network in the same integer form as to_uint(). The bits of `net` beyond the prefix must
// be zero, or the masked comparison in public_v4() could not match.
struct V4Net {
  std::uint32_t net;
  int bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Everything that is not the public internet (RFC 6890 and the clouds' metadata addresses).
constexpr std::array<V4Net, 17> kBlockedV4 = {{
    {v4(0, 0, 0, 0), 8},         // "this network"
    {v4(10, 0, 0, 0), 8},        // private
    {v4(100, 64, 0, 0), 10},     // shared (carrier-grade NAT; Alibaba's metadata 100.100.100.200)
    {v4(127, 0, 0, 0), 8},       // loopback
    {v4(169, 254, 0, 0), 16},    // link-local (metadata 169.254.169.254)
    {v4(172, 16, 0, 0), 12},     // private
    {v4(192, 0, 0, 0), 24},      // protocol assignments (Oracle's metadata 192.0.0.192)
    {v4(192, 0, 2, 0), 24},      // documentation
    {v4(192, 88, 99, 0), 24},    // 6to4 relay
    {v4(192, 168, 0, 0), 16},    // private
    {v4(198, 18, 0, 0), 15},     // benchmarking
    {v4(198, 51, 100, 0), 24},   // documentation
    {v4(203, 0, 113, 0), 24},    // documentation
    {v4(224, 0, 0, 0), 4},       // multicast
    {v4(240, 0, 0, 0), 4},       // reserved, broadcast
    {v4(168, 63, 129, 16), 32},  // Azure's wire server
    {v4(255, 255, 255, 255), 32},
}};

bool public_v4(const ip::address_v4& a) {
  const std::uint32_t bits = a.to_uint();
  return std::none_of(kBlockedV4.begin(), kBlockedV4.end(), [&](const V4Net& n) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    return (bits & mask) == n.net;
  });
}

bool public_v6(const ip::address_v6& a) {
  if (a.is_v4_mapped()) return public_v4(ip::make_address_v4(ip::v4_mapped, a));
  const auto b = a.to_bytes();
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast() || a.is_link_local() || a.is_site_local()) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique local (AWS's metadata fd00:ec2::254)
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3f pass. The checks after this one
  // carve exceptions out of that range.
  if ((b[0] & 0xe0) != 0x20) return false;  // only global unicast 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  if (b[0] == 0x20 && b[1] == 0x02) return false;  // 6to4: an IPv4 address in disguise
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return false;  // Teredo
  // NAT64 (64:ff9b::/96) lies outside 2000::/3 and is refused above.
  return true;
}

std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : list) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
      // Empty words are dropped, so the comma and space in "a.com, b.com" yield two hosts, not
      // three.
      if (!word.empty()) out.push_back(text::ascii_lower(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(text::ascii_lower(word));
  return out;
}

}  // namespace

// Returns nullopt and fills `error` for an unknown mode; on success `error` is left untouched. An
// empty or blank mode counts as open. The host list is parsed in every mode, though host_refused()
// reads it only under allow.
std::optional<Policy> parse_policy(std::string_view mode, std::string_view allow, std::string& error) {
  Policy p;
  const std::string m = text::ascii_lower(text::trim(mode));
  if (m.empty() || m == "open") p.mode = Mode::open;
  else if (m == "allow") p.mode = Mode::allow;
  else if (m == "none") p.mode = Mode::none;
  else {
    error = "build_egress must be open, allow or none, not '" + std::string(mode) + "'";
    return std::nullopt;
  }
  p.allow = split_hosts(allow);
  return p;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::open: return "open";
    case Mode::allow: return "allow";
    case Mode::none: return "none";
  }
  // Reached only by a value that matches none of the cases.
  return "open";
}

bool public_address(const ip::address& address) {
  return address.is_v4() ? public_v4(address.to_v4()) : public_v6(address.to_v6());
}

// The result is the reason for refusing, so nullopt means the host may be used. Under allow, an
// empty list refuses every host.
std::optional<std::string> host_refused(const Policy& policy, std::string_view host) {
  const std::string name = text::ascii_lower(host);
  switch (policy.mode) {
    case Mode::none: return std::string("build_egress is none");
    case Mode::open: return std::nullopt;
    case Mode::allow: break;
  }
  for (const auto& allowed : policy.allow) {
    if (allowed == name) return std::nullopt;
    // "*.example.com" is compared by its suffix ".example.com", dot included: "a.example.com"
    // matches, "badexample.com" and "example.com" do not. The length test demands at least one
    // character before the dot.
    if (allowed.starts_with("*.") && name.size() > allowed.size() - 1 && name.ends_with(allowed.substr(1)))
      return std::nullopt;
  }
  return name + " is not in build_egress_allow";
}

// Reads lines of an address followed by its names, and collects the address of every line that
// lists the host. An unset variable, an unreadable file or an unlisted name gives an empty result.
std::vector<ip::address> hosts_file_addresses(std::string_view host) {
  std::vector<ip::address> out;
  const char* file = std::getenv("QUORVANE_EGRESS_HOSTS_FILE");
  if (!file || !*file) return out;
  std::ifstream in(file);
  const std::string name = text::ascii_lower(host);
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find() returns npos and substr() keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    boost::system::error_code ec;
    const auto parsed = ip::make_address(address, ec);
    // A malformed address skips its line only; the error_code overload keeps make_address() from
    // throwing.
    if (ec) continue;
    for (std::string alias; words >> alias;)
      if (text::ascii_lower(alias) == name) out.push_back(parsed);
  }
  return out;
}

}  // namespace quorvane::agent::egress

#include "quorvane/freelancer/base_url.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "quorvane/text/text.hpp"

namespace quorvane::freelancer {
namespace {

bool is_loopback_ipv4(std::string_view host) {
  // 127.0.0.0/8 in dotted decimal, four parts, each 0-255.
  int parts = 0;
  std::size_t pos = 0;
  // The bound is <= so that a trailing dot yields one more, empty part: "127.0.0.1." is refused
  // there, as is an empty host.
  while (pos <= host.size()) {
    const auto dot = std::min(host.find('.', pos), host.size());
    const auto part = host.substr(pos, dot - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

}  // namespace

bool is_loopback_http_root(std::string_view root) {
  if (!text::istarts_with_ascii(root, "http://")) return false;
  auto authority = root.substr(7, root.substr(7).find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
    return host == "::1";
  }
  host = host.substr(0, host.find(':'));
  const std::string lower = text::ascii_lower(host);
  return lower == "localhost" || is_loopback_ipv4(lower);
}

std::string freelancer_api_root() {
  const char* override_root = std::getenv("QUORVANE_FREELANCER_API_ROOT");
  if (override_root == nullptr || *override_root == '\0') return std::string(BASE_URL);
  const std::string_view root(override_root);
  // The token travels with every request: only a stand-in on this machine may be spoken to in clear.
  if (!text::istarts_with_ascii(root, "https://") && !is_loopback_http_root(root))
    throw std::invalid_argument("QUORVANE_FREELANCER_API_ROOT must be an https URL, or http on a loopback host");
  return std::string(root);
}

}  // namespace quorvane::freelancer

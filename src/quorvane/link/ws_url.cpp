/*
 * Splits a ws or wss URL into the parts a connection needs and cuts the query out of text meant
 * for logs. Parsing runs left to right: scheme, authority up to the first slash, question mark or
 * hash, then the target. Each failed check throws InvalidUrl, built from the loggable form of the
 * URL. The functions share no state.
 */
#include "quorvane/link/ws_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "quorvane/http/client.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::link {
namespace {

// The search resumes after the inserted text, so a replacement containing the searched text cannot
// loop. redact_url passes an empty search text when the URL ends in a bare question mark; it would
// match everywhere, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

std::string_view url_without_query(std::string_view url) { return url.substr(0, url.find('?')); }

std::string shown_url(std::string_view url) { return http::redact_url(url); }

std::string redact_url(std::string text, std::string_view url) {
  const auto base = url_without_query(url);
  if (base.size() == url.size()) return text;
  replace_all(text, url, base);
  replace_all(text, url.substr(base.size()), "");
  // A quotation overlapping another copy of the URL leaves the query behind without its "?".
  replace_all(text, url.substr(base.size() + 1), "");
  return text;
}

WsEndpoint parse_ws_url(std::string_view url) {
  const std::string shown = shown_url(url);
  auto invalid = [&](std::string_view why) {
    return InvalidUrl(fmt::format("{} isn't a valid WebSocket URL: {}", shown, why));
  };

  // The cast matters where char is signed: bytes from 0x80 up would be negative and be refused as
  // control characters.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) throw invalid("white space or control character");

  WsEndpoint out;
  std::string_view rest;
  if (text::istarts_with_ascii(url, "wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (text::istarts_with_ascii(url, "ws://")) {
    rest = url.substr(5);
  } else {
    throw invalid("scheme isn't ws or wss");
  }

  const auto authority_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);

  if (authority.find('@') != std::string_view::npos) throw invalid("user information is not supported");
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal holds colons itself, so its port is sought only after the closing bracket:
  // [::1]:9000 gives host ::1 and port 9000.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw invalid("unterminated IPv6 address");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw invalid("malformed authority");
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) throw invalid("missing host");
  if (port.empty() && authority.find(':') != std::string_view::npos && authority.back() == ':')
    throw invalid("empty port");
  if (!port.empty()) {
    // The length and digit tests come first, so std::stoul sees at most five digits and cannot
    // throw.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)
      throw invalid("invalid port");
  }

  const std::string default_port = out.secure ? "443" : "80";
  out.host = std::string(host);
  out.port = port.empty() ? default_port : std::string(port);
  const bool bracket = host.find(':') != std::string_view::npos;
  out.host_field = bracket ? fmt::format("[{}]", out.host) : out.host;
  if (out.port != default_port) fmt::format_to(std::back_inserter(out.host_field), ":{}", out.port);
  out.target = target.empty() || target.front() != '/' ? fmt::format("/{}", target) : std::string(target);
  return out;
}

}  // namespace quorvane::link

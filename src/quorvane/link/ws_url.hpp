// The agent-link URL: splitting a ws/wss URL into what a connection needs, and keeping its query
// (which carries the key) out of everything that gets logged.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::link {

// A URL that cannot be used for a WebSocket connection; the text never holds the URL's query.
class InvalidUrl : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WsEndpoint {
  bool secure = false;     // wss
  std::string host;        // without brackets for IPv6 literals
  std::string port;        // the given port, or 80 / 443
  std::string host_field;  // the Host header: host, plus ":port" when the port is not the default
  std::string target;      // path and query as written, "/" when the path is empty
};

// Parses "ws://host[:port]/path?query" or "wss://...". The path and query are kept byte for byte;
// white space and control characters anywhere make the URL invalid (they would break the request).
WsEndpoint parse_ws_url(std::string_view url);

// The URL up to, not including, its first "?".
std::string_view url_without_query(std::string_view url);

// The URL as it may be logged: no query, no fragment, no user information.
std::string shown_url(std::string_view url);

// `text` with every quotation of `url` cut before its query, and any remaining copy of the query
// itself removed, so that no key survives in a logged error description.
std::string redact_url(std::string text, std::string_view url);

}  // namespace quorvane::link

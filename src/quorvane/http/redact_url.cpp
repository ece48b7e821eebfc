// Kept apart from the client so that code which only shows URLs needs none of the network code.
#include <algorithm>
#include <string>
#include <string_view>

#include "quorvane/http/client.hpp"

namespace quorvane::http {

std::string redact_url(std::string_view url) {
  auto text = url.substr(0, url.find_first_of("?#"));
  // Credentials in the authority are as secret as a query.
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const auto authority_begin = scheme_end + 3;
  const auto authority_end = std::min(text.find('/', authority_begin), text.size());
  const auto at = text.substr(authority_begin, authority_end - authority_begin).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, authority_begin)) + std::string(text.substr(authority_begin + at + 1));
}

}  // namespace quorvane::http

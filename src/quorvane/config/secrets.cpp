#include "quorvane/config/secrets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "quorvane/text/text.hpp"

namespace quorvane::config {

bool is_secret_key(std::string_view key) {
  static constexpr std::array<std::string_view, 4> words = {"key", "token", "secret", "password"};
  const std::string name = text::ascii_lower(key);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

bool is_secret_url_setting(std::string_view key) {
  static constexpr std::array<std::string_view, 3> urls = {"database_url", "requirements_database_url", "sentry_dsn"};
  return std::find(urls.begin(), urls.end(), key) != urls.end();
}

bool is_secret_setting(std::string_view key) { return is_secret_key(key) || is_secret_url_setting(key); }

// Read the way libpq reads "host=db password='a b'": blanks around "=", single quotes, backslash
// escapes in quoted and plain values; an empty plain value takes the next word.
std::string mask_keywords(std::string_view text, std::string_view mask) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t start = i;
    while (i < n && blank(text[i])) ++i;
    const std::size_t name_begin = i;
    while (i < n && text[i] != '=' && !blank(text[i])) ++i;
    const std::string_view name = text.substr(name_begin, i - name_begin);
    while (i < n && blank(text[i])) ++i;
    if (i >= n || text[i] != '=') {
      out.append(text.substr(start));  // libpq refuses this; there is no value to hide
      return out;
    }
    ++i;
    while (i < n && blank(text[i])) ++i;
    const std::size_t value_begin = i;
    if (i < n && text[i] == '\'') {
      for (++i; i < n; ++i) {
        if (text[i] == '\\') {
          ++i;
        } else if (text[i] == '\'') {
          ++i;
          break;
        }
      }
    } else {
      for (; i < n && !blank(text[i]); ++i) {
        if (text[i] == '\\') ++i;
      }
    }
    i = std::min(i, n);
    out.append(text.substr(start, value_begin - start));
    if (is_secret_key(name) && i > value_begin) {
      out.append(mask);
    } else {
      out.append(text.substr(value_begin, i - value_begin));
    }
  }
  return out;
}

std::string mask_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return mask_keywords(url, MASK);
  const std::size_t rest = scheme_end + 3;
  const std::size_t query = url.find_first_of("?#", rest);
  const std::size_t before_query = query == std::string_view::npos ? url.size() : query;

  std::string out(url.substr(0, rest));
  // The last '@' before the query ends the user part; a password may itself hold '@' or '/', so cutting
  // at the last one masks too much rather than too little.
  const std::size_t at = url.substr(0, before_query).rfind('@');
  std::size_t host_start = rest;
  if (at != std::string_view::npos && at >= rest) {
    const std::string_view user_info = url.substr(rest, at - rest);
    const std::size_t colon = user_info.find(':');
    if (colon != std::string_view::npos) {
      out.append(user_info.substr(0, colon + 1));
      out.append(MASK);
    } else {
      out.append(user_info);
    }
    out += '@';
    host_start = at + 1;
  }
  out.append(url.substr(host_start, before_query - host_start));
  if (query == std::string_view::npos) return out;

  // Query parameters: keep names, mask the values of secret-looking ones; the fragment is kept as is.
  const std::size_t fragment = url.find('#', query);
  const std::size_t query_end = fragment == std::string_view::npos ? url.size() : fragment;
  if (url[query] == '?') {
    out += '?';
    std::string_view params = url.substr(query + 1, query_end - query - 1);
    bool first = true;
    while (true) {
      const std::size_t amp = params.find('&');
      const std::string_view param = params.substr(0, amp);
      if (!first) out += '&';
      first = false;
      const std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && is_secret_key(param.substr(0, eq)) && eq + 1 < param.size()) {
        out.append(param.substr(0, eq + 1));
        out.append(MASK);
      } else {
        out.append(param);
      }
      if (amp == std::string_view::npos) break;
      params.remove_prefix(amp + 1);
    }
  }
  out.append(url.substr(query_end));
  return out;
}

std::string masked_value(std::string_view key, std::string_view value) {
  if (is_secret_key(key)) return value.empty() ? std::string() : std::string(MASK);
  // A DSN's user part is its key, which lets anyone send events to the project: masked like a password.
  if (key == "sentry_dsn") {
    const std::size_t rest = value.find("://");
    const std::size_t at = value.substr(0, value.find_first_of("?#")).rfind('@');
    if (rest != std::string_view::npos && at != std::string_view::npos && at > rest + 3)
      return mask_url(std::string(value.substr(0, rest + 3)) + std::string(MASK) + std::string(value.substr(at)));
  }
  return mask_url(value);
}

}  // namespace quorvane::config

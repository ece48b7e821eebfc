// Masks credentials in everything telemetry sends: query values of key/token-style parameters,
// credential headers, bearer tokens, well-known key shapes and the configured secrets themselves.
#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/config/settings.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::telemetry {

namespace {

constexpr const char* kMask = "[Filtered]";
// Shorter configured values would mask ordinary words; real keys are far longer.
constexpr std::size_t kMinSecretLength = 6;

// Linear scanners for the credential shapes: one left-to-right pass each, every character looked at a
// bounded number of times, so a long run of token-like text costs no more than any other text.

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `word` (lower case) at `pos`, ignoring case.
bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[pos + i]) != word[i]) return false;
  return true;
}

// The length of the run of characters from `pos` that satisfy `pred`.
template <class Pred>
std::size_t run_length(std::string_view text, std::size_t pos, Pred pred) {
  std::size_t n = pos;
  while (n < text.size() && pred(text[n])) ++n;
  return n - pos;
}

// Which bytes may start a match: a table, so that the pass skips plain text without calling the matcher.
using Starts = std::array<bool, 256>;

Starts starts_of(std::string_view chars) {
  Starts table{};
  for (const char c : chars) table[static_cast<unsigned char>(c)] = true;
  return table;
}

// A match: the text up to `keep` stays, then (after a blank when `blank`) the mask; scanning goes on
// at `end`.
struct Found {
  std::size_t keep = 0;
  std::size_t end = std::string_view::npos;
  bool blank = false;
};
constexpr Found kNone{};

// One pass over `text`. At each byte that `starts` names (and at position 0), `match(text, start)` is
// asked for a match starting `back` bytes earlier (never before the end of the last match); text
// between matches is copied in whole runs, so plain text costs a table look-up per byte.
template <class Match>
std::string replace_matches(std::string_view text, const Starts& starts, std::size_t back, Match match) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (pos != 0 && !starts[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    const std::size_t start = pos >= copied + back ? pos - back : pos;
    const Found found = match(text, start);
    if (found.end == std::string_view::npos) {
      ++pos;
      continue;
    }
    if (out.empty()) out.reserve(text.size() + 64);
    out.append(text.substr(copied, found.keep - copied));
    if (found.blank) out += ' ';
    out += kMask;
    pos = copied = found.end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Credential headers: "Authorization: Bearer x", "'x-api-key': 'x'", "X-Agent-Key=x" keep their name,
// separator and scheme word; the value is masked.
Found header_match(std::string_view text, std::size_t pos) {
  static constexpr std::string_view names[] = {"proxy-authorization", "authorization", "x-agent-key",
                                               "x-api-key",           "api-key",       "x-auth-token",
                                               "x-goog-api-key"};
  const auto value_char = [](char c) {
    return !is_space(c) && c != '"' && c != '\'' && c != ',' && c != ';' && c != '&' && c != '}' && c != ']';
  };
  const char first = lower(text[pos]);
  if (first != 'p' && first != 'a' && first != 'x') return kNone;
  for (const auto name : names) {
    if (!word_at(text, pos, name)) continue;
    std::size_t p = pos + name.size();
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
    p += run_length(text, p, is_space);
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) continue;
    ++p;
    p += run_length(text, p, is_space);
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) ++p;
    std::size_t value = p;
    for (const std::string_view scheme : {"bearer", "basic", "token"}) {
      if (!word_at(text, p, scheme)) continue;
      const std::size_t spaces = run_length(text, p + scheme.size(), is_space);
      const std::size_t after = p + scheme.size() + spaces;
      if (spaces > 0 && run_length(text, after, value_char) > 0) value = after;
      break;
    }
    const std::size_t length = run_length(text, value, value_char);
    if (length == 0) continue;
    return {value, value + length, false};
  }
  return kNone;
}

bool name_char(char c) {
  return is_alnum(c) || c == '_' || c == '.' || c == '-';
}

bool credential_name(std::string_view name) {
  static constexpr std::string_view suffixes[] = {"key",    "token", "secret",    "password",
                                                  "passwd", "pwd",   "signature", "auth"};
  for (const auto suffix : suffixes)
    if (name.size() >= suffix.size() && word_at(name, name.size() - suffix.size(), suffix)) return true;
  return false;
}

// "api_key=x", "?access_token=x&...": a key/token-style name right after a separator (or at the start),
// then "=" and the value, which is masked.
Found assignment_match(std::string_view text, std::size_t pos) {
  static constexpr std::string_view separators = "?&;,\"'( \t\n\v\f\r";
  const auto value_char = [](char c) {
    return !is_space(c) && c != '&' && c != '#' && c != '"' && c != '\'' && c != ',' && c != ';' && c != ')';
  };
  const auto try_name_at = [&](std::size_t name_start) -> Found {
    const std::size_t name_length = run_length(text, name_start, name_char);
    const std::size_t eq = name_start + name_length;
    if (name_length == 0 || eq >= text.size() || text[eq] != '=') return kNone;
    if (!credential_name(text.substr(name_start, name_length))) return kNone;
    const std::size_t length = run_length(text, eq + 1, value_char);
    if (length == 0) return kNone;
    return {eq + 1, eq + 1 + length, false};
  };
  if (pos == 0) {
    if (const auto found = try_name_at(0); found.end != std::string_view::npos) return found;
  }
  if (separators.find(text[pos]) != std::string_view::npos) return try_name_at(pos + 1);
  return kNone;
}

bool token_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

// "bearer xxxxxxxx" anywhere (a word of its own): the token of eight or more characters is masked.
Found bearer_match(std::string_view text, std::size_t pos) {
  if (pos + 1 < text.size() && lower(text[pos]) != 'b' && lower(text[pos + 1]) != 'b') return kNone;
  std::size_t word = pos;
  if (pos != 0 || !word_at(text, 0, "bearer")) {
    if (is_alnum(text[pos])) return kNone;
    word = pos + 1;
  }
  if (!word_at(text, word, "bearer")) return kNone;
  const std::size_t spaces = run_length(text, word + 6, is_space);
  if (spaces == 0) return kNone;
  const std::size_t token = word + 6 + spaces;
  const std::size_t length = run_length(text, token, token_char);
  if (length < 8) return kNone;
  return {word + 6, token + length, true};
}

// Well-known key shapes (Anthropic, OpenAI-style, GitHub), masked whole.
Found shape_match(std::string_view text, std::size_t pos) {
  if (text[pos] != 's' && text[pos] != 'g') return kNone;
  const auto key_char = [](char c) { return is_alnum(c) || c == '_' || c == '-'; };
  const auto pat_char = [](char c) { return is_alnum(c) || c == '_'; };
  const auto take = [&](std::size_t length) { return Found{pos, pos + length, false}; };
  const std::string_view rest = text.substr(pos);
  if (rest.starts_with("sk-ant-")) {
    if (const auto n = run_length(text, pos + 7, key_char); n >= 8) return take(7 + n);
  }
  if (rest.starts_with("sk-")) {
    if (const auto n = run_length(text, pos + 3, key_char); n >= 20) return take(3 + n);
  }
  if (rest.size() >= 4 && rest.starts_with("gh") && std::string_view("pousr").find(rest[2]) != std::string_view::npos &&
      rest[3] == '_') {
    if (const auto n = run_length(text, pos + 4, is_alnum); n >= 20) return take(4 + n);
  }
  if (rest.starts_with("github_pat_")) {
    if (const auto n = run_length(text, pos + 11, pat_char); n >= 20) return take(11 + n);
  }
  return kNone;
}

// The password inside "scheme://user:password@host/...".
std::string url_password(const std::string& url) {
  const auto start = url.find("://");
  if (start == std::string::npos) return {};
  const auto at = url.find('@', start + 3);
  if (at == std::string::npos) return {};
  const auto colon = url.find(':', start + 3);
  if (colon == std::string::npos || colon > at) return {};
  return url.substr(colon + 1, at - colon - 1);
}

std::vector<std::string> load_secrets() {
  std::vector<std::string> out;
  try {
    const auto& s = config::get_settings();
    for (const std::string* v :
         {&s.anthropic_api_key, &s.freelancer_api_token, &s.github_token, &s.agent_api_key,
          &s.google_oauth_client_secret, &s.signnow_api_key, &s.sentry_auth_token, &s.resend_api_key}) {
      out.push_back(*v);
    }
    out.push_back(url_password(s.database_url));
    out.push_back(url_password(s.requirements_database_url));
  } catch (...) {
    // Settings that cannot be read leave only the pattern-based masking.
  }
  std::erase_if(out, [](const std::string& v) { return v.size() < kMinSecretLength; });
  // Longest first, so that a secret containing another is masked whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

const std::vector<std::string>& configured_secrets() {
  static const std::vector<std::string> secrets = load_secrets();
  return secrets;
}

bool credential_key(std::string_view name) {
  const std::string key = text::ascii_lower(name);
  static const char* const suffixes[] = {"key",    "token",         "secret", "password",
                                         "passwd", "authorization", "cookie"};
  for (const char* s : suffixes) {
    const std::string suffix(s);
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

void replace_all(std::string& text, const std::string& what) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.replace(pos, what.size(), kMask);
    pos += std::char_traits<char>::length(kMask);
  }
}

}  // namespace

std::string scrub(const std::string& text) {
  std::string out = text;
  for (const auto& secret : configured_secrets()) replace_all(out, secret);
  // The bytes each matcher can start at: a header name's first letter; a separator before a name; the
  // byte before a "b" (or the "b" at the very start); a key prefix's first letter.
  static const Starts header_starts = starts_of("pPaAxX");
  static const Starts assignment_starts = starts_of("?&;,\"'( \t\n\v\f\r");
  static const Starts bearer_starts = starts_of("bB");  // asked from the byte before the "b"
  static const Starts shape_starts = starts_of("sg");
  out = replace_matches(out, header_starts, 0, header_match);
  out = replace_matches(out, assignment_starts, 0, assignment_match);
  out = replace_matches(out, bearer_starts, 1, bearer_match);
  return replace_matches(out, shape_starts, 0, shape_match);
}

Json scrub(Json value) {
  if (value.is_string()) return scrub(value.get<std::string>());
  if (value.is_array()) {
    for (auto& item : value) item = scrub(std::move(item));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.value().is_string() && credential_key(it.key()))
        it.value() = kMask;
      else
        it.value() = scrub(std::move(it.value()));
    }
  }
  return value;
}

}  // namespace quorvane::telemetry

// Masks credentials in everything telemetry sends: query values of key/token-style parameters,
// credential headers, bearer tokens, well-known key shapes and the configured secrets themselves.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quorvane/config/settings.hpp"
#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry {

namespace {

constexpr const char* kMask = "[Filtered]";
// Shorter configured values would mask ordinary words; real keys are far longer.
constexpr std::size_t kMinSecretLength = 6;

struct Patterns {
  std::regex assignment{
      R"((^|[?&;,\s"'(])([A-Za-z0-9_.\-]*(?:key|token|secret|password|passwd|pwd|signature|auth))=([^&\s#"',;)]+))",
      std::regex::icase};
  std::regex header{
      R"(((?:proxy-authorization|authorization|x-agent-key|x-api-key|api-key|x-auth-token|x-goog-api-key)["']?\s*[:=]\s*["']?)((?:bearer|basic|token)\s+)?([^\s"',;&}\]]+))",
      std::regex::icase};
  std::regex bearer{R"((^|[^A-Za-z0-9])(bearer)\s+([A-Za-z0-9._~+/=\-]{8,}))", std::regex::icase};
  std::regex shapes{
      R"(sk-ant-[A-Za-z0-9_\-]{8,}|sk-[A-Za-z0-9_\-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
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

bool credential_key(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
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
  const auto& p = patterns();
  out = std::regex_replace(out, p.header, "$1$2[Filtered]");
  out = std::regex_replace(out, p.assignment, "$1$2=[Filtered]");
  out = std::regex_replace(out, p.bearer, "$1$2 [Filtered]");
  out = std::regex_replace(out, p.shapes, "[Filtered]");
  return out;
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

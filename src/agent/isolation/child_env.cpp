#include "agent/isolation/child_env.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>

#include "quorvane/config/secrets.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

// Credentials of git, gh and ssh that are no setting; the publisher's own git and gh keep them.
constexpr std::array<std::string_view, 5> kToolCredentials = {"gh_token", "github_token", "gh_enterprise_token",
                                                              "github_enterprise_token", "ssh_auth_sock"};

// What a build needs of the agent's environment, by name.
constexpr std::array<std::string_view, 27> kToolVariables = {
    "PATH",         "HOME",          "LANG",           "LANGUAGE",
    "TERM",         "TZ",            "http_proxy",     "https_proxy",
    "no_proxy",     "all_proxy",     "HTTP_PROXY",     "HTTPS_PROXY",
    "NO_PROXY",     "ALL_PROXY",     "SSL_CERT_FILE",  "SSL_CERT_DIR",
    "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
    "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL", "MAX_THINKING_TOKENS", "BASH_DEFAULT_TIMEOUT_MS",
    "BASH_MAX_TIMEOUT_MS", "BASH_MAX_OUTPUT_LENGTH", "API_TIMEOUT_MS"};

// Families of the coding tool's own switches; a name among them that names a credential is not passed.
constexpr std::array<std::string_view, 3> kToolPrefixes = {"LC_", "CLAUDE_CODE_", "DISABLE_"};
constexpr std::array<std::string_view, 7> kCredentialWords = {"token", "key", "secret", "password", "credential",
                                                               "credentials", "auth"};

// One of the name's parts (between underscores) is a credential word: CLAUDE_CODE_OAUTH_TOKEN is, and
// CLAUDE_CODE_MAX_OUTPUT_TOKENS, a count, is not.
bool sounds_secret(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view rest = lower;
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('_', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    if (std::find(kCredentialWords.begin(), kCredentialWords.end(), part) != kCredentialWords.end()) return true;
    start = end + 1;
  }
  return false;
}

// Names a test adds to the coding tool's environment (the stand-in tools' knobs).
bool listed_by_test_hook(std::string_view name) {
  const char* listed = std::getenv("QUORVANE_CODING_TOOL_ENV");
  if (!listed) return false;
  const std::string_view words = listed;
  for (std::size_t start = 0; start < words.size();) {
    const std::size_t end = std::min(words.find(' ', start), words.size());
    const std::string_view word = words.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (word.ends_with('*') ? name.starts_with(word.substr(0, word.size() - 1)) : name == word) return true;
  }
  return false;
}

// The model key is the one secret setting the coding tool may have: it signs in with it.
bool is_secret_setting(std::string_view key) { return key != "anthropic_api_key" && config::is_secret_setting(key); }

void add(std::vector<std::string>& values, std::string value) {
  if (value.empty() || std::find(values.begin(), values.end(), value) != values.end()) return;
  values.push_back(std::move(value));
}

// The password of a URL's user part ("scheme://user:password@host"), or empty.
std::string url_password(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t rest = scheme + 3;
  const std::size_t end = url.find_first_of("?#", rest);
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < rest) return {};
  const std::string_view user = url.substr(rest, at - rest);
  const std::size_t colon = user.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(user.substr(colon + 1));
}

// A setting's value as a secret: a URL counts only when it carries credentials (the default
// database URL has none and is no secret), with its password counted on its own as well.
void add_setting(std::vector<std::string>& values, std::string_view key, const std::string& value) {
  if (!config::is_secret_url_setting(key)) {
    add(values, value);
    return;
  }
  if (key == "sentry_dsn" || config::mask_url(value) != value) add(values, value);
  add(values, url_password(value));
}

}  // namespace

bool is_withheld_variable(std::string_view name) {
  const std::string key = text::ascii_lower(name);
  if (std::find(kToolCredentials.begin(), kToolCredentials.end(), key) != kToolCredentials.end()) return true;
  return std::find(config::SETTING_KEYS.begin(), config::SETTING_KEYS.end(), key) != config::SETTING_KEYS.end() &&
         is_secret_setting(key);
}

std::vector<std::string> withheld_values(const config::Environment& env, const config::Settings* settings) {
  std::vector<std::string> values;
  for (const auto& [name, value] : env) {
    if (!is_withheld_variable(name)) continue;
    const std::string key = text::ascii_lower(name);
    if (std::find(config::SETTING_KEYS.begin(), config::SETTING_KEYS.end(), key) != config::SETTING_KEYS.end()) {
      add_setting(values, key, value);
    } else if (key != "ssh_auth_sock") {  // a socket path is no secret to look for
      add(values, value);
    }
  }
  if (settings) {
    for (const std::string_view key : config::SETTING_KEYS) {
      const std::string* value = is_secret_setting(key) ? settings->text_value(key) : nullptr;
      if (value) add_setting(values, key, *value);
    }
  }
  return values;
}

std::vector<std::string> publishable_secret_values(const config::Environment& env,
                                                   const config::Settings* settings) {
  std::vector<std::string> values = withheld_values(env, settings);
  for (const auto& [name, value] : env) {
    if (text::ascii_lower(name) == "anthropic_api_key") add(values, value);
  }
  if (settings) add(values, settings->anthropic_api_key);
  std::erase_if(values, [](const std::string& v) { return v.size() < 8; });
  return values;
}

namespace {

const config::Settings* shared_settings() {
  try {
    return &config::get_settings();
  } catch (const std::exception&) {
    return nullptr;  // an unreadable .env: the environment's own values still count
  }
}

}  // namespace

std::vector<std::string> process_withheld_values() {
  return withheld_values(config::process_environment(), shared_settings());
}

std::vector<std::string> process_secret_values() {
  return publishable_secret_values(config::process_environment(), shared_settings());
}

bool is_tool_variable(std::string_view name) {
  // Either lifts the CLI's refusal to run as root without its permission prompts, also where no
  // sandbox holds the run.
  if (name == "IS_SANDBOX" || name == "CLAUDE_CODE_BUBBLEWRAP") return false;
  if (std::find(kToolVariables.begin(), kToolVariables.end(), name) != kToolVariables.end()) return true;
  if (name.starts_with("ANTHROPIC_") && name.ends_with("_MODEL") && !sounds_secret(name)) return true;
  for (const auto prefix : kToolPrefixes)
    if (name.starts_with(prefix) && name.size() > prefix.size()) return !sounds_secret(name);
  return listed_by_test_hook(name);
}

config::Environment coding_tool_environment(const config::Environment& env,
                                            const std::vector<std::string>& withheld) {
  config::Environment out;
  for (const auto& [name, value] : env) {
    if (name == "CLAUDE_CODE_ENTRYPOINT" || !is_tool_variable(name) || is_withheld_variable(name)) continue;
    if (!value.empty() && std::find(withheld.begin(), withheld.end(), value) != withheld.end()) continue;
    out.emplace_back(name, value);
  }
  out.emplace_back("CLAUDE_CODE_ENTRYPOINT", "cli");
  return out;
}

}  // namespace quorvane::agent

/*
 * Judges one value at a time and returns either a FAIL result with its remedy or nothing. The
 * order of tests in setting_problem matters: missing keys first, then blanks and control
 * characters in keys, then values left empty, and last the address forms, which can then read the
 * value without asking whether it is there.
 */
#include "agent/ops/setting_rules.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quorvane/config/secrets.hpp"

namespace quorvane::agent {
namespace {

// Goes through fmt::runtime, so its placeholder is checked only when used: a second {} here would
// throw then.
constexpr std::string_view kEnvironmentFix = "set {} in the service's environment file (EnvironmentFile=)";

CheckResult failed(std::string detail, std::string fix) {
  return {"settings", CheckResult::Verdict::fail, std::move(detail), std::move(fix)};
}

// scheme://host[:port][/path], the host not empty and nothing blank anywhere.
bool is_url(std::string_view value, std::initializer_list<std::string_view> schemes, bool path_allowed) {
  const auto sep = value.find("://");
  if (sep == std::string_view::npos) return false;
  if (std::find(schemes.begin(), schemes.end(), value.substr(0, sep)) == schemes.end()) return false;
  const std::string_view rest = value.substr(sep + 3);
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.front() == ':') return false;
  // The cast keeps bytes above 0x7f from turning negative where char is signed, which would make
  // them count as blanks.
  if (std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return false;
  const std::string_view path = host.size() < rest.size() ? rest.substr(host.size()) : std::string_view();
  return path_allowed || path.empty() || path == "/";
}

}  // namespace

std::optional<CheckResult> setting_problem(std::string_view name, const std::optional<std::string>& value) {
  const std::string n(name);
  const bool key = name == "ANTHROPIC_API_KEY" || name == "AGENT_API_KEY";
  // Past this test a key has at least one character, which the next test relies on when it
  // dereferences value.
  if (key && (!value || value->empty())) {
    const std::string what = name == "ANTHROPIC_API_KEY" ? "the service exits at once"
                                                         : "the projects backend and the agent link refuse every request";
    return failed(fmt::format("{} is {} (in the environment; .env does not count): {}", n, value ? "empty" : "not set", what),
                  fmt::format(fmt::runtime(kEnvironmentFix), n));
  }
  // A key is sent in a header: a blank or a control character is a quoting or copying mistake.
  if (key && std::any_of(value->begin(), value->end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return failed(n + " holds a blank or a control character: a key has none (check the quotes in the environment file)",
                  "write the key alone after " + n + "=, without quotes or blanks");
  if (!value || value->empty()) {
    if (name == "PROJECTS_API_URL")
      return failed("PROJECTS_API_URL is empty: the agent would have no backend to call",
                    "set it to the backend's root (https://HOST) or remove the line for the default");
    // ANTHROPIC_BASE_URL and ws_url may be left empty or unset.
    return std::nullopt;
  }
  // The message shows the address through config::mask_url, not as given; a new rule should do the
  // same, since a URL can carry credentials.
  if (name == "PROJECTS_API_URL" && !is_url(*value, {"https", "http"}, false))
    return failed(fmt::format("PROJECTS_API_URL={} is not an address of the form https://HOST[:PORT] (no path)", config::mask_url(*value)),
                  "give the backend's root only: \"/api/v1\" is added by the agent");
  if (name == "ANTHROPIC_BASE_URL" && !is_url(*value, {"https", "http"}, true))
    return failed(fmt::format("ANTHROPIC_BASE_URL={} is not an address of the form https://HOST[:PORT]", config::mask_url(*value)),
                  "give the Messages API's root, or leave it empty for the real service");
  if (name == "ws_url" && !is_url(*value, {"wss", "ws"}, true))
    return failed(fmt::format("ws_url={} is not an address of the form wss://HOST[:PORT]/PATH", config::mask_url(*value)),
                  "set WS_URL to the agent link's base URL, e.g. wss://HOST/ws/agent");
  return std::nullopt;
}

}  // namespace quorvane::agent

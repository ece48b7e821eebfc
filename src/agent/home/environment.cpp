/*
 * Keeps two fixed tables, one of environment variables and one of settings, and looks variables up
 * in the process's environment. The first table is both description and data: the lookup with a
 * fallback takes its default from the same row that is listed for operators. The second is
 * description only, and nothing here reads a setting. Both are constants, so the spans handed out
 * stay valid for the whole run.
 */
#include "agent/home/environment.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quorvane::agent {
namespace {

// Rows that leave out the last members are neither secret nor a path. Changing a fallback changes
// what environment_or_fallback returns, while a default told in the meaning text has no effect, so
// the two must be kept in step.
constexpr std::array kVariables = {
    EnvironmentVariable{"ANTHROPIC_API_KEY", "", "Messages API key (required: without it the service exits at once)", true},
    EnvironmentVariable{"ANTHROPIC_BASE_URL", "https://api.anthropic.com", "Messages API root (default: the real service)"},
    EnvironmentVariable{"PROJECTS_API_URL", "https://projects.quorvane.io",
                        "projects backend root, scheme and host (default: the real backend)"},
    EnvironmentVariable{"AGENT_API_KEY", "", "key for the projects backend and the agent link", true},
    EnvironmentVariable{"SENTRY_DSN", "", "telemetry of the install check (empty: off)", true},
    EnvironmentVariable{"FREELANCER_API_TOKEN", "", "marketplace token (optional: live listings inspire projects)", true},
    EnvironmentVariable{"QUORVANE_FREELANCER_API_ROOT", "https://www.freelancer.com/api",
                        "marketplace API root (default: the real marketplace)"},
    EnvironmentVariable{"QUORVANE_TIME_SCALE", "1", "scales every wait (default 1)"},
    EnvironmentVariable{"QUORVANE_STATE_DIR", "", "the agent directory, an absolute path (see Files)", false, true},
    EnvironmentVariable{"QUORVANE_SKILL_FILE", "", "the skill list, an absolute path (see Files)", false, true},
    EnvironmentVariable{"QUORVANE_FLEET_UNIT", "", "the fleet's template unit that --status NAME reads", false, true},
};

// Defaults appear here only inside the text, as there is no fallback member. A default changed
// where the setting is read has to be changed in its row by hand.
constexpr std::array kSettings = {
    AgentSetting{"WS_URL", "agent-link base URL (the instance id and key are appended)"},
    AgentSetting{"AGENT_API_KEY", "the agent link's key (the same variable as above)"},
    AgentSetting{"SENTRY_DSN", "telemetry of the running agent (empty: off)"},
    AgentSetting{"BUILD_SANDBOX", "bwrap or off (default: bwrap, required)"},
    AgentSetting{"BUILD_DISK_MAX_MB", "megabytes a build may write before it is stopped and failed (default 4096)"},
    AgentSetting{"BUILD_EGRESS", "open (default: the public internet), allow or none: where a build's downloads may go"},
    AgentSetting{"BUILD_EGRESS_ALLOW", "with BUILD_EGRESS=allow, the hosts (comma-separated, *.example.org for a domain)"},
    AgentSetting{"PUBLISH_GATE", "tests (default), warn or off: what the project's own tests decide"},
    AgentSetting{"BUILD_REPAIR_ROUNDS", "repair rounds while the tests fail (default 2)"},
    AgentSetting{"DAILY_BUDGET_USD", "dollars per UTC day; no new build once reached (default: no cap)"},
    AgentSetting{"BUILD_BUDGET_USD", "dollars per claude run, its --max-budget-usd (default: no cap)"},
    AgentSetting{"SKILL_QUEUE", "local (default: state.json) or postgres (a fleet's shared list)"},
    AgentSetting{"INSTANCE_ID", "this instance's name on the link and in the shared list (default portfolio-agent-HOST)"},
    AgentSetting{"DATABASE_URL", "with SKILL_QUEUE=postgres: the platform database holding skill_queue"},
};

}  // namespace

std::span<const EnvironmentVariable> agent_environment() { return kVariables; }

std::span<const AgentSetting> agent_settings() { return kSettings; }

std::optional<std::string> environment_value(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise, hence the temporary
  // string.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string environment_or_fallback(std::string_view name) {
  // A variable set to nothing counts as set: QUORVANE_TIME_SCALE= gives an empty string, and only
  // leaving it unset gives "1".
  if (auto value = environment_value(name)) return *value;
  const auto it = std::find_if(kVariables.begin(), kVariables.end(), [&](const auto& v) { return v.name == name; });
  // A name outside the table gives an empty string, just like a listed one without a fallback,
  // such as SENTRY_DSN.
  return it == kVariables.end() ? std::string() : std::string(it->fallback);
}

}  // namespace quorvane::agent

// What the coding tool may know of the agent's environment: the few variables a build needs, never a
// credential the agent holds for itself (backend, marketplace, telemetry, database, GitHub, SSH agent).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvane/config/environment.hpp"

namespace quorvane::config {
struct Settings;
}

namespace quorvane::agent {

// True for a variable (any letter case) that holds one of the agent's own credentials: a secret
// setting (AGENT_API_KEY, FREELANCER_API_TOKEN, SENTRY_DSN, DATABASE_URL, ...), GitHub's tokens and
// the SSH agent's socket. ANTHROPIC_API_KEY is not one: the coding tool may sign in with it.
bool is_withheld_variable(std::string_view name);

// The values of the withheld variables in `env` and of the secret settings in `settings` (may be
// null): no variable of the coding tool may carry one of them. Empty values are left out.
std::vector<std::string> withheld_values(const config::Environment& env, const config::Settings* settings);

// The withheld values plus the model key, each at least 8 characters long (a shorter value would
// match ordinary text): what no published file may hold.
std::vector<std::string> publishable_secret_values(const config::Environment& env,
                                                   const config::Settings* settings);

// The same two lists for this process: its environment and the shared settings record.
std::vector<std::string> process_withheld_values();
std::vector<std::string> process_secret_values();

// True for a variable the coding tool gets: PATH, HOME, locale (LANG, LANGUAGE, LC_*), TERM, TZ, proxy
// and CA-bundle variables, ANTHROPIC_API_KEY and the coding tool's own settings that hold no secret
// (ANTHROPIC_BASE_URL, ANTHROPIC_*_MODEL, CLAUDE_CODE_* and DISABLE_* without a credential word in the
// name, a few limits); plus the names the test hook QUORVANE_CODING_TOOL_ENV lists (a name ending in
// '*' stands for a prefix).
bool is_tool_variable(std::string_view name);

// The variables of `env` the coding tool gets (is_tool_variable), without the withheld ones and
// without any variable whose value is one of `withheld`, with CLAUDE_CODE_ENTRYPOINT set to "cli".
config::Environment coding_tool_environment(const config::Environment& env,
                                            const std::vector<std::string>& withheld);

}  // namespace quorvane::agent

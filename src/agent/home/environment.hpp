// The variables the agent reads from its own environment only (a .env file does not set them): the
// one list that --help prints, --check reports and the operator guide's table is tested against.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::agent {

struct EnvironmentVariable {
  std::string_view name;
  std::string_view fallback;  // used when unset; empty: none
  std::string_view meaning;   // one line for --help
  bool secret = false;        // shown masked
  bool path = false;          // --check shows where it leads among the files instead
};

std::span<const EnvironmentVariable> agent_environment();

// A settings key the agent reads (environment in any letter case, then .env, then the default): the
// list that --help prints and the operator guide's table of settings is tested against.
struct AgentSetting {
  std::string_view name;     // upper case, as operators write it
  std::string_view meaning;  // one line for --help
};

std::span<const AgentSetting> agent_settings();

// The variable's value when set (even empty), nothing otherwise.
std::optional<std::string> environment_value(std::string_view name);
// The value when set (even empty), otherwise the list's fallback.
std::string environment_or_fallback(std::string_view name);

}  // namespace quorvane::agent

/*
 * Turns environment values and build defaults into the paths the agent uses. from_environment
 * gathers the inputs, resolve picks the agent directory and then the skill list, and from_base_dir
 * derives the rest from the directory. The two choices are independent, so the skill list can be
 * moved without moving the state.
 */
#include "agent/home/paths.hpp"

#include <cstdlib>
#include <stdexcept>

#ifndef QUORVANE_AGENT_STATE_DIR
#error "the build names the default agent directory in QUORVANE_AGENT_STATE_DIR (empty: beside the program)"
#endif
#ifndef QUORVANE_AGENT_SKILL_FILE
#error "the build names the default skill list in QUORVANE_AGENT_SKILL_FILE (empty: ../skill.md)"
#endif

namespace fs = std::filesystem;

namespace quorvane::agent {

Paths Paths::from_base_dir(const fs::path& base_dir) {
  Paths p;
  p.base_dir = base_dir;
  p.skill_file = base_dir.parent_path() / "skill.md";
  p.projects_dir = base_dir / "projects";
  p.state_file = base_dir / "state.json";
  return p;
}

std::string built_state_dir() { return QUORVANE_AGENT_STATE_DIR; }
std::string built_skill_file() { return QUORVANE_AGENT_SKILL_FILE; }

Paths Paths::resolve(const PathSettings& settings) {
  // An empty or relative value would place the state wherever the service happens to start.
  const auto absolute = [](const std::string& name, const std::string& value) {
    const fs::path p = fs::path(value).lexically_normal();
    if (!p.is_absolute()) throw std::invalid_argument(name + " must be an absolute path, not \"" + value + "\"");
    // A trailing slash leaves an empty last part, which is dropped here: /srv/agent/ becomes
    // /srv/agent. Otherwise parent_path in from_base_dir would give /srv/agent, and the skill list
    // would be sought inside the directory instead of at /srv/skill.md.
    return p.has_filename() ? p : p.parent_path();
  };
  Paths p;
  // A variable that is set but empty is not passed over: it reaches the check and throws. An empty
  // build default does fall through.
  if (settings.state_dir_env) {
    p = from_base_dir(absolute("QUORVANE_STATE_DIR", *settings.state_dir_env));
  } else if (!settings.built_state_dir.empty()) {
    p = from_base_dir(absolute("QUORVANE_AGENT_STATE_DIR", settings.built_state_dir));
  } else {
    // Called only when nothing names the directory, so /proc/self/exe is not read otherwise.
    p = from_base_dir(settings.executable_dir());
  }
  if (settings.skill_file_env) {
    p.skill_file = absolute("QUORVANE_SKILL_FILE", *settings.skill_file_env);
  } else if (!settings.built_skill_file.empty()) {
    p.skill_file = absolute("QUORVANE_AGENT_SKILL_FILE", settings.built_skill_file);
  }
  return p;
}

Paths Paths::from_environment() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return resolve({env("QUORVANE_STATE_DIR"), env("QUORVANE_SKILL_FILE"), built_state_dir(), built_skill_file(),
                  [] { return fs::canonical("/proc/self/exe").parent_path(); }});
}

}  // namespace quorvane::agent

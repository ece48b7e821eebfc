// Where the agent keeps its things: the agent directory (state.json, the ledger, projects/) and the
// skill list, and the name it logs and reports under.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvane::agent {

inline constexpr const char* COMPONENT = "portfolio-agent";

// Where the agent directory and the skill list are, each from the first that names it: the environment
// (QUORVANE_STATE_DIR, QUORVANE_SKILL_FILE), the build (a packaged agent lives in /usr/bin and keeps
// its state elsewhere), the running executable's directory and skill.md in that directory's parent.
struct PathSettings {
  std::optional<std::string> state_dir_env;
  std::optional<std::string> skill_file_env;
  std::string built_state_dir;   // empty: not named by the build
  std::string built_skill_file;  // empty: not named by the build
  std::function<std::filesystem::path()> executable_dir;
};

// The build's defaults (the QUORVANE_AGENT_STATE_DIR and QUORVANE_AGENT_SKILL_FILE cache entries).
std::string built_state_dir();
std::string built_skill_file();

// BASE_DIR, SKILL_FILE, PROJECTS_DIR, STATE_FILE.
struct Paths {
  std::filesystem::path base_dir;
  std::filesystem::path skill_file;
  std::filesystem::path projects_dir;
  std::filesystem::path state_file;

  // From the process's environment and the build's defaults; by default base_dir is the directory of
  // the running executable with links resolved. Throws std::invalid_argument for a setting that is
  // not an absolute path.
  static Paths from_environment();
  static Paths resolve(const PathSettings& settings);
  static Paths from_base_dir(const std::filesystem::path& base_dir);
};

}  // namespace quorvane::agent

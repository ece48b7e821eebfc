// The coding-agent build: runs the `claude` tool non-interactively in a project's own directory with
// the project spec's build prompt plus the delivery rules, and reports success or failure with a bounded log.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

inline constexpr std::chrono::seconds CLAUDE_BUILD_TIMEOUT{1200};

// The time-out a child step (claude, git, gh) really gets: its design time-out scaled by the time scale
// like every other wait, but never below 10 s (or the design time-out, when shorter), since a real git
// on a busy machine still needs its moment. At scale 1 it is the design time-out itself.
process::Duration child_timeout(process::Duration design);

// True for a name that can stand as one directory under PROJECTS_DIR: not empty, no "/", no NUL,
// neither "." nor "..".
bool is_plain_project_name(std::string_view name);

// The build prompt, two line feeds, then the delivery rules.
std::string full_build_prompt(std::string_view build_prompt);

// (success, log). Creates the directory, runs the tool there and waits for it (blocking the caller).
// Never throws: a missing tool, a time-out or any start failure becomes (false, text).
std::pair<bool, std::string> build_project_with_claude(const std::filesystem::path& project_dir,
                                                       const std::string& build_prompt,
                                                       process::Duration timeout = CLAUDE_BUILD_TIMEOUT);

}  // namespace quorvane::agent

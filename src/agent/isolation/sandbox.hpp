// The build sandbox: bubblewrap (`bwrap`) runs the coding tool, or any command of a build, with the
// whole file system read-only except its project directory, an empty home of its own and a private,
// size-limited /tmp; the agent's own files, the service user's home and /run hidden; in a user and
// PID namespace of its own without any capability. The network stays.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/config/environment.hpp"

namespace quorvane::agent {

enum class SandboxMode { off, bwrap };

// Which sandbox the coding tool runs in, and why.
struct SandboxChoice {
  SandboxMode mode = SandboxMode::off;
  // False when the sandbox is required and bwrap cannot run: every build then fails.
  bool usable = true;
  std::filesystem::path bwrap;  // absolute path of the program, when mode is bwrap
  std::string reason;
};

// What the sandbox hides and where a run keeps its own home.
struct SandboxLayout {
  std::filesystem::path home;  // the service user's home, with the operator's copy of claude's sign-in
  // The agent's own directories (binary, state file, .env, every project): not visible at all.
  std::vector<std::filesystem::path> hidden_dirs;
  // Single files not to be visible (a .env beside the working directory): an empty file stands there.
  std::vector<std::filesystem::path> hidden_files;
  // Where each run's private home is made (and removed): a directory the build cannot see. Empty: the
  // system's temporary directory.
  std::filesystem::path run_root;
};

// The private /tmp of a sandboxed run holds at most this much (it is memory).
inline constexpr std::uint64_t kSandboxTmpBytes = std::uint64_t{1} << 30;
// The user and group a build runs as inside its user namespace when the agent runs as root: no
// longer root there, and without any capability.
inline constexpr unsigned kSandboxUidForRoot = 65534;

// One run's own pieces, as the sandbox sees them.
struct SandboxRun {
  std::filesystem::path project_dir;   // writable, except its .git
  std::filesystem::path home_source;   // the run's private home on the host; empty for none
  std::filesystem::path home;          // where that home appears inside (the tool's HOME)
  std::vector<std::string> command;    // argv[0] an absolute path
  config::Environment env;             // the command's environment: its PATH entries stay visible
  bool as_root = false;                // the agent runs as root: map it to an unprivileged id inside
};

// The path of `program` on the search path `path` ("a:b:c"), if it is an executable file there.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path);

// The sandbox for a `build_sandbox` setting: "off" runs without; anything else (empty included) needs
// bwrap, found on `search_path`. `probe` runs the full argument list once and says why it failed; when
// it does, the choice is not usable.
SandboxChoice choose_sandbox(std::string_view setting, std::string_view search_path,
                             const std::function<std::optional<std::string>(const std::filesystem::path&)>& probe);

// What the operator can do about a sandbox that does not start, from bwrap's own words.
std::string sandbox_remedy(std::string_view cause);

// The argument vector that runs `run.command` under bwrap as described above. Built from small steps:
// the namespaces, the base mounts, the planned mounts (deduplicated and ordered parent first), the
// working directory.
std::vector<std::string> sandboxed_argv(const std::filesystem::path& bwrap, const SandboxLayout& layout,
                                        const SandboxRun& run);

}  // namespace quorvane::agent

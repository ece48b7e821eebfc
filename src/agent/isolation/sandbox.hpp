// The build sandbox: bubblewrap (`bwrap`) runs the coding tool, or any command of a build, with a view
// of the file system made of the system directories (/usr, /bin, /sbin, /lib*, of /etc only what tools
// need), its tool and PATH entries, all read-only; its project directory, an empty home of its own and a private,
// size-limited /tmp and /dev/shm writable; the agent's own files, the service user's home, /run and
// every credential the agent's environment points to hidden; in a user and PID namespace of its own
// without any capability, and in a network namespace of its own (loopback only: build_network.hpp).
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
  // Credential files and directories the agent's environment names (credential_places): hidden even
  // inside a directory the sandbox shows.
  std::vector<std::filesystem::path> credentials;
};

// The private /tmp of a sandboxed run holds at most this much (it is memory), its /dev/shm this much.
inline constexpr std::uint64_t kSandboxTmpBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kSandboxShmBytes = std::uint64_t{64} << 20;
// How a root agent starts bwrap: as an unprivileged host user, through setpriv, so that nothing in the
// sandbox is root on the host's files.
struct SandboxDrop {
  std::filesystem::path setpriv;
  unsigned uid = 0;
  unsigned gid = 0;
};

// One run's own pieces, as the sandbox sees them.
struct SandboxRun {
  std::filesystem::path project_dir;   // writable
  std::filesystem::path home_source;   // the run's private home on the host; empty for none
  std::filesystem::path home;          // where that home appears inside (the tool's HOME)
  std::vector<std::string> command;    // argv[0] an absolute path
  config::Environment env;             // the command's environment: its PATH entries stay visible
  std::optional<SandboxDrop> drop;     // the agent runs as root: bwrap runs as this user
  int info_fd = -1;                    // the child's descriptor bwrap reports its namespace's init on
};

// The credential files and directories `env` names: the configuration of gh, git, ssh (the key and
// configuration files of GIT_SSH_COMMAND), the XDG base directories, and the usual variables of cloud,
// container and package tools. Only absolute paths; whether they exist is not checked.
std::vector<std::filesystem::path> credential_places(const config::Environment& env);

// Whether the user of `drop` may look up `p` on the host: search permission, by the mode bits, on every
// directory above it.
bool reachable_by(const std::filesystem::path& p, const SandboxDrop& drop);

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

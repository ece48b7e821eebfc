// The build sandbox: bubblewrap (`bwrap`) runs the coding tool with the whole file system read-only
// except its project directory and a private /tmp, the agent's own files and the service user's
// credentials hidden, and a PID namespace of its own; the network stays.
#pragma once

#include <filesystem>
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
  // False when the setting asks for bwrap and bwrap cannot run: every build then fails.
  bool usable = true;
  std::filesystem::path bwrap;  // absolute path of the program, when mode is bwrap
  std::string reason;
};

// What the sandbox hides and what it lets the tool write.
struct SandboxLayout {
  std::filesystem::path home;  // the service user's home; empty for none
  // The agent's own directories (binary, state file, .env, every project): not visible at all.
  std::vector<std::filesystem::path> hidden_dirs;
  // Single files not to be visible (a .env beside the working directory): an empty file stands there.
  std::vector<std::filesystem::path> hidden_files;
};

// The path of `program` on the search path `path` ("a:b:c"), if it is an executable file there.
std::optional<std::filesystem::path> find_program(std::string_view program, std::string_view path);

// Runs `bwrap` once with the sandbox's namespaces around /bin/true. Nothing when it works,
// otherwise why not.
std::optional<std::string> probe_bwrap(const std::filesystem::path& bwrap);

// The sandbox for a `build_sandbox` setting: "off", "bwrap", or empty for bwrap where it is
// installed and works (probed here). Any other value asks for bwrap as well, since it is the safe one.
SandboxChoice choose_sandbox(std::string_view setting, std::string_view search_path);

// The argument vector that runs `tool` (argv[0] an absolute path) under bwrap with `project_dir`
// writable, except its .git (when there is one), which the tool may only read. `env` is the tool's environment: its PATH entries below /tmp stay visible (read-only).
std::vector<std::string> sandboxed_argv(const std::filesystem::path& bwrap, const SandboxLayout& layout,
                                        const std::filesystem::path& project_dir,
                                        const std::vector<std::string>& tool, const config::Environment& env);

}  // namespace quorvane::agent

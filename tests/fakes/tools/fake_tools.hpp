// Helpers for tests that run the stand-in `claude` and `gh` scripts of this directory: a private
// PATH holding just the chosen tools, scoped environment variables, and the calls the stand-ins
// recorded (see standin.sh for the FAKE_CLAUDE_* / FAKE_GH_* knobs).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing {

// The directory holding the stand-in scripts.
std::filesystem::path fake_tools_dir();

// A directory of links to the named programs: "claude" and "gh" point at the stand-ins, any other
// name at the real program found on the test's PATH. Meant to be the children's whole PATH, so that
// a real `gh` or `claude` on the machine can never run in a test.
class ToolBin {
 public:
  explicit ToolBin(std::initializer_list<std::string> programs);
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{"quorvane-bin"};
};

// Names of the stand-ins' knobs (a trailing '*' is a prefix), for the coding tool's environment
// allow-list: set as QUORVANE_CODING_TOOL_ENV in every test process that links these helpers, and
// handed to the agents the tests start.
inline constexpr const char* kStandinToolEnv = "FAKE_CLAUDE_* PROBE_* HOSTILE_*";

// The uid the stand-in `claude` acts as (FAKE_CLAUDE_UID), set in every test process that links
// these helpers unless already set: a user's, so that --dangerously-skip-permissions is not refused
// when a test runs as root. A test that wants the CLI's refusal at uid 0 sets FAKE_CLAUDE_UID=0.
inline constexpr const char* kStandinUid = "1000";

// A fresh directory outside /tmp, where an operator would install the agent: below /opt when the
// test runs as root, else below the build tree. Every directory above it may be passed by any user
// (an unprivileged service user must reach its install). Removed with the object, also where a
// build took away its own write permission.
class InstallDir {
 public:
  explicit InstallDir(const std::string& prefix = "quorvane-install");
  ~InstallDir();
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Removes a tree, giving its directories back their owner's permissions first when needed.
void remove_tree(const std::filesystem::path& root);

// One call recorded by a stand-in through its RECORD knob.
struct ToolCall {
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: the variable was unset
  std::vector<std::string> args;
};

// Every call recorded in `file`, in order; none when the file does not exist.
std::vector<ToolCall> read_calls(const std::filesystem::path& file);

// Runs git in `dir` for the test itself (set-up and inspection); fails the test when git does.
std::string git(const std::filesystem::path& dir, std::vector<std::string> args);

// Environment for git in tests: a fixed identity, no global or system configuration.
class GitTestEnv {
 public:
  GitTestEnv();

 private:
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv author_{"GIT_AUTHOR_NAME", "Quorvane Test"};
  ScopedEnv author_mail_{"GIT_AUTHOR_EMAIL", "test@quorvane.invalid"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "Quorvane Test"};
  ScopedEnv committer_mail_{"GIT_COMMITTER_EMAIL", "test@quorvane.invalid"};
  ScopedEnv terminal_{"GIT_TERMINAL_PROMPT", "0"};
};

// A `git` that stalls on one subcommand, as a push to an SSH remote that never answers, and is the
// real git otherwise. Its directory goes first on the children's PATH.
class StallingGit {
 public:
  StallingGit(const std::filesystem::path& real_git, const std::string& step);
  std::string path_before(const std::filesystem::path& rest) const { return dir_.path().string() + ":" + rest.string(); }

 private:
  TempDir dir_{"quorvane-stalling-git"};
};

}  // namespace quorvane::testing

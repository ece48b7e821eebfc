// git and gh for one project directory. A build writes whatever it likes into the project, so the
// project's repository is not there at all: the agent keeps it beside the project in its own
// directory (repository_of), out of every build's sight, and names it on every call (GIT_DIR,
// GIT_WORK_TREE). A .git a build makes in the project is data: never used, never published.
// Every git the agent runs also has every configuration key that can make git run a program forced off
// (program_keys): hooks, the file-system monitor, pagers, editors, signing, every filter, diff and
// merge driver a .gitattributes of the build could name. The only exceptions are the operator's own
// ways of reaching a remote (SSH command, credential helpers, ...), which are taken from the system and
// global configuration alone: a repository whose own configuration holds anything the agent did not
// write there is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

// Where the agent keeps the repository of `project_dir`: <projects>/.repos/<name>.git, in the agent's
// own directory (hidden from builds), never inside the project.
std::filesystem::path repository_of(const std::filesystem::path& project_dir);
// Makes the directory of repository_of(project_dir), the agent's alone (0700).
std::error_code make_repository_home(const std::filesystem::path& project_dir);

// How a configuration key that names a program is kept from running one.
enum class ProgramKeyRule {
  forced_off,     // set to `value` on every call, wherever the configuration defines it
  operator_only,  // the operator's (system, global) value applies; a repository may not set it
};
struct ProgramKey {
  // "section.name", "section.*.name" (any subsection) or "section.*" (any name, no subsection).
  std::string_view pattern;
  ProgramKeyRule rule;
  std::string_view value;  // for forced_off
};
// Every configuration key of git that can make it run a program.
std::span<const ProgramKey> program_keys();
// The entry covering `key` (as git prints it, or as its documentation spells it with <placeholders>),
// compared as git does: section and name in any case.
std::optional<ProgramKey> program_key(std::string_view key);

class GitSession {
 public:
  // Checks the agent's repository, when there is one (repository_error), and looks up every key of the
  // effective configuration that names a program, to force it off. Throws process::Error when git
  // cannot be run for that, its answer cannot be read, or the repository is not the agent's own.
  GitSession(std::filesystem::path project_dir, process::Duration timeout);

  const std::filesystem::path& work_tree() const { return work_tree_; }
  const std::filesystem::path& git_dir() const { return git_dir_; }

  // git with `args`, in the project directory, bounded by the child time-out rule. Throws what
  // process::run throws.
  process::Result git(const std::vector<std::string>& args, process::Duration timeout) const;
  // The same with raw standard output to `out_file` and standard input from `in_file` (optional).
  process::Result git_to_file(const std::vector<std::string>& args, process::Duration timeout,
                              const std::filesystem::path& out_file, const std::filesystem::path& in_file = {}) const;
  // gh with `args`, in the project directory, with gh_environment(): gh insists on finding the
  // repository there as ".git" (see PublicationLink).
  process::Result gh(const std::vector<std::string>& args, process::Duration timeout) const;

  // The variables every git child gets on top of the agent's environment.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }
  // What gh gets instead: gh runs `git -C DIR rev-parse --git-dir` and accepts only ".git", so the
  // repository is named relative to the project (GIT_DIR=.git, GIT_WORK_TREE=.); the ceiling and the
  // configuration overrides are the same, so that gh's own git children (remote add, push) get them.
  const std::vector<std::pair<std::string, std::string>>& gh_environment() const { return gh_env_; }

 private:
  process::Options options(process::Duration timeout) const;

  std::filesystem::path work_tree_;
  std::filesystem::path git_dir_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::string>> gh_env_;
};

// For a publication through gh, which requires `git rev-parse --git-dir` in the project to say
// ".git": replaces whatever .git the build left in the project with a link to the agent's repository,
// and removes the link again. Made only once every process of the build is gone; nothing follows a
// link of the build's on the way. Throws process::Error when the link cannot be made.
class PublicationLink {
 public:
  explicit PublicationLink(const GitSession& git);
  ~PublicationLink();
  PublicationLink(const PublicationLink&) = delete;
  PublicationLink& operator=(const PublicationLink&) = delete;

 private:
  int dir_ = -1;
};

// "{program} {subcommand} exited with status {code}: {standard error}", for a step that failed.
std::string git_failure(const std::string& step, const process::Result& result);

// Removes the agent's repository of the project `dir` (repository_of), and the directory of the
// repositories when it is then empty.
std::error_code remove_git_dir(const std::filesystem::path& dir);

// Removes `dir` and everything below it without following links, at any depth. Directories a build
// left without owner permissions get them back first, so that `chmod 0555` cannot make its leftovers
// stay. Whatever cannot be removed is logged as a warning with its path; the first error is returned.
// Calls keep_alive() while it works: a tree of many files takes its time, sizes cost nothing.
std::error_code remove_tree(const std::filesystem::path& dir);

}  // namespace quorvane::agent

// git and gh for one project directory. A build writes whatever it likes into the project, so git is
// never left to find a repository there: every call names the agent's own (GIT_DIR, GIT_WORK_TREE,
// GIT_CEILING_DIRECTORIES) and turns off what a repository's files or the project's .gitattributes
// could make git run (the file-system monitor, hooks, filter drivers). The operator's global
// configuration (identity, URL rewrites, SSH command) still applies.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

class GitSession {
 public:
  // Looks up the filter drivers the effective configuration defines, to switch off their commands;
  // throws process::Error when git cannot be run for that, or its answer cannot be read.
  GitSession(std::filesystem::path project_dir, process::Duration timeout);

  const std::filesystem::path& work_tree() const { return work_tree_; }
  std::filesystem::path git_dir() const { return work_tree_ / ".git"; }

  // git with `args`, in the project directory, bounded by the child time-out rule. Throws what
  // process::run throws.
  process::Result git(const std::vector<std::string>& args, process::Duration timeout) const;
  // The same with raw standard output to `out_file` and standard input from `in_file` (optional).
  process::Result git_to_file(const std::vector<std::string>& args, process::Duration timeout,
                              const std::filesystem::path& out_file, const std::filesystem::path& in_file = {}) const;
  // gh with `args`, in the project directory, with gh_environment().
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
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::pair<std::string, std::string>> gh_env_;
};

// "{program} {subcommand} exited with status {code}: {standard error}", for a step that failed.
std::string git_failure(const std::string& step, const process::Result& result);

// Removes <dir>/.git, whoever made it, so that nothing of it (configuration, hooks, objects) is used.
std::error_code remove_git_dir(const std::filesystem::path& dir);

// Removes `dir` and everything below it without following links, at any depth. Directories a build
// left without owner permissions get them back first, so that `chmod 0555` cannot make its leftovers
// stay. Whatever cannot be removed is logged as a warning with its path; the first error is returned.
// Calls keep_alive() while it works: a tree of many files takes its time, sizes cost nothing.
std::error_code remove_tree(const std::filesystem::path& dir);

}  // namespace quorvane::agent

// The repository publisher: turns a built project directory into a git repository with one commit on
// `main` and publishes it as a public GitHub repository of GITHUB_ORG, force-pushing into a
// repository of that name when one exists already. Works only through `git` and `gh` children.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/isolation/publish_scan.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::agent {

class GitSession;

inline constexpr const char* GITHUB_ORG = "quorvane-systems";

// "git@github.com:{GITHUB_ORG}/{repo_name}.git"
std::string github_repo_url(const std::string& repo_name);

// git init -b main, add -A, commit, each bounded by `step_timeout`; logs the outcome and never
// throws. True when the project's files are committed (or there was nothing to commit). A step that
// fails, times out or cannot run skips the rest, logs "Git init failed: {error}" and gives false:
// nothing may then be published. Before `add`, what it would stage is checked against `limits`.
bool init_git_repo(const std::filesystem::path& project_dir, const std::string& title,
                   process::Duration step_timeout = std::chrono::seconds(120), const PublishLimits& limits = {});

// git init -b main alone, before a build: the repository is the agent's own from the start. Returns
// the error text, or nothing on success.
std::optional<std::string> create_git_repo(const std::filesystem::path& project_dir,
                                           process::Duration timeout = std::chrono::seconds(120));

// For a directory whose repository the agent cannot vouch for (left over from an earlier run):
// removes its .git and commits the files afresh, as init_git_repo does.
bool reinit_git_repo(const std::filesystem::path& project_dir, const std::string& title,
                     process::Duration step_timeout = std::chrono::seconds(120));

// The steps every publication takes, a new project's and an instruction's change alike.

// Where a publication is scanned for secrets and size: every file to be published as it is on disk,
// or the commits a push would send as git stores them.
enum class ScanScope { worktree, commit };

// Why nothing may be published from `scope`: a finding in finding_text's words, or why the scan
// could not be done. Nothing when it may go. Other failures (git timing out) are thrown.
std::optional<std::string> publish_refusal(const GitSession& git, ScanScope scope);

// A git step that failed: "git add" or "git commit", and what it printed.
struct GitStepFailure {
  std::string step;
  process::Result result;
};

// git add -A, then git commit --no-verify -m `message`, each bounded by `timeout`. A commit with
// nothing to commit is no failure. The step that failed, or nothing; a time-out is thrown.
std::optional<GitStepFailure> commit_all(const GitSession& git, const std::string& message, process::Duration timeout);

struct PublishTimeouts {
  process::Duration gh_create = std::chrono::seconds(120);
  process::Duration push = std::chrono::seconds(120);
  // `git remote add`: local work, but a stalled git must not hold the loop for good.
  process::Duration remote = std::chrono::seconds(120);
};

// What a publication does when `gh repo create` finds a repository of its name: push over it
// (force), or leave it alone and publish nothing.
enum class ExistingRepository { overwrite, keep };

// What a publication gave: the repository URL, or nothing and why (the text of the error line logged).
struct PublishResult {
  std::optional<std::string> url;
  std::string failure;
  bool exists = false;  // with keep: a repository of that name was there and was left alone
};

// The repository URL, or nothing when publication failed; logs the outcome and never throws. Before
// anything is pushed, the files git would add and the commit a push would send are scanned for
// secrets; a finding, a project above the size limits or a scan that cannot be done publishes nothing.
// With `keep`, a repository of that name is not touched and `*exists` (when given) is set.
std::optional<std::string> push_to_github(const std::filesystem::path& project_dir, const std::string& repo_name,
                                          const std::string& description, const PublishTimeouts& timeouts = {},
                                          ExistingRepository existing = ExistingRepository::overwrite,
                                          bool* exists = nullptr);
// The same, with the reason of a failure.
PublishResult publish_to_github(const std::filesystem::path& project_dir, const std::string& repo_name,
                                const std::string& description, const PublishTimeouts& timeouts = {},
                                ExistingRepository existing = ExistingRepository::overwrite);

}  // namespace quorvane::agent

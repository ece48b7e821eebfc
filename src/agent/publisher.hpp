// The repository publisher: turns a built project directory into a git repository with one commit on
// `main` and publishes it as a public GitHub repository of GITHUB_ORG, force-pushing into a
// repository of that name when one exists already. Works only through `git` and `gh` children.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

inline constexpr const char* GITHUB_ORG = "quorvane-systems";

// "git@github.com:{GITHUB_ORG}/{repo_name}.git"
std::string github_repo_url(const std::string& repo_name);

// git init -b main, add -A, commit, each bounded by `step_timeout`; logs the outcome and never
// throws. A step that times out (or cannot run) skips the rest and logs "Git init failed".
void init_git_repo(const std::filesystem::path& project_dir, const std::string& title,
                   process::Duration step_timeout = std::chrono::seconds(120));

struct PublishTimeouts {
  process::Duration gh_create = std::chrono::seconds(120);
  process::Duration push = std::chrono::seconds(120);
  // `git remote add`: local work, but a stalled git must not hold the loop for good.
  process::Duration remote = std::chrono::seconds(120);
};

// The repository URL, or nothing when publication failed; logs the outcome and never throws.
std::optional<std::string> push_to_github(const std::filesystem::path& project_dir, const std::string& repo_name,
                                          const std::string& description, const PublishTimeouts& timeouts = {});

}  // namespace quorvane::agent

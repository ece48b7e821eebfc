/*
 * Puts a project directory under git and publishes it on GitHub through child processes. Local
 * work comes first: a repository is set up, sizes are checked, files are staged and committed.
 * Publication then scans both the files and the commits, clears origin and lets gh create and
 * push, turning to a forced push when the name is taken. The inner helpers hand back a failure
 * text or a failed step, or throw on a time-out; the outer functions turn these into a log line
 * and a return value.
 */
#include "agent/pipeline/publisher.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/isolation/git.hpp"
#include "agent/isolation/publish_scan.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get(COMPONENT); }

// A commit that failed because nothing was staged is no fault: an empty project, or an instruction
// that changed nothing, has nothing to commit.
bool nothing_to_commit(const GitSession& git, process::Duration timeout) {
  // With `--porcelain`, git prints a line per changed or untracked file and nothing for a tree
  // that matches its last commit. When status itself fails the answer is false, so the commit's
  // failure still stands.
  const auto staged = git.git({"status", "--porcelain"}, timeout);
  return staged.exit_code == 0 && staged.out.empty();
}

}  // namespace

std::optional<std::string> publish_refusal(const GitSession& git, ScanScope scope) {
  try {
    const auto finding = scope == ScanScope::worktree ? scan_for_secrets(git) : scan_commit(git);
    if (finding) return finding_text(*finding);
  } catch (const ScanError& e) {
    // A scan that could not be done blocks publication just as a finding does.
    return e.what();
  }
  return std::nullopt;
}

std::optional<GitStepFailure> commit_all(const GitSession& git, const std::string& message, process::Duration timeout) {
  // `-A` stages deletions as well as new and changed files, so the commit mirrors the directory.
  // Stopping on a failed add keeps a half-filled index from being committed.
  if (auto add = git.git({"add", "-A"}, timeout); add.exit_code != 0) return GitStepFailure{"git add", std::move(add)};
  // `--no-verify` skips the pre-commit and commit-msg hooks, so neither can stop the commit. The
  // status check runs only after a commit has failed.
  if (auto commit = git.git({"commit", "--no-verify", "-m", message}, timeout);
      commit.exit_code != 0 && !nothing_to_commit(git, timeout))
    return GitStepFailure{"git commit", std::move(commit)};
  return std::nullopt;
}

// The SSH form, so a plain `git push` to it authenticates with an SSH key. The same string is the
// push target and the address reported on success.
std::string github_repo_url(const std::string& repo_name) {
  return fmt::format("git@github.com:{}/{}.git", GITHUB_ORG, repo_name);
}

std::optional<std::string> create_git_repo(const fs::path& project_dir, process::Duration timeout) {
  try {
    // The repository's parent directory has to exist before git is asked to create the repository
    // in it.
    if (const auto ec = make_repository_home(project_dir))
      return "cannot make " + repository_of(project_dir).parent_path().string() + ": " + ec.message();
    const GitSession git(project_dir, timeout);
    // `-b main` overrides the machine's default branch name, since the later push names `main`.
    // Running init again on an existing repository keeps its commits, so init_git_repo can follow
    // this call.
    const auto init = git.git({"init", "-b", "main"}, timeout);
    if (init.exit_code != 0) return git_failure("git init", init);
    return std::nullopt;
  } catch (const process::Error& e) {
    return e.what();
  }
}

bool init_git_repo(const fs::path& project_dir, const std::string& title, process::Duration step_timeout,
                   const PublishLimits& limits) {
  // Collects the reason from whichever step fails; if it is still empty at the end, the whole
  // sequence succeeded.
  std::string failure;
  try {
    if (const auto ec = make_repository_home(project_dir))
      throw std::runtime_error("cannot make " + repository_of(project_dir).parent_path().string() + ": " +
                               ec.message());
    const GitSession git(project_dir, step_timeout);
    if (const auto init = git.git({"init", "-b", "main"}, step_timeout); init.exit_code != 0) {
      failure = git_failure("git init", init);
    } else {
      // Sizes alone, before git reads or hashes anything: a huge sparse file costs no disk.
      check_publish_size(project_dir, files_to_publish(git), limits);
      if (const auto failed = commit_all(git, "Initial commit: " + title, step_timeout))
        failure = git_failure(failed->step, failed->result);
    }
  } catch (const std::exception& e) {
    // An exceeded size limit also has to arrive here: the result of check_publish_size is not
    // looked at, so only an exception keeps commit_all from running.
    failure = e.what();
  }
  if (!failure.empty()) {
    logger().warning("Git init failed: {}", failure);
    return false;
  }
  logger().info("Git repo initialized for {}", title);
  return true;
}

bool reinit_git_repo(const fs::path& project_dir, const std::string& title, process::Duration step_timeout) {
  // The old repository must be gone before init: git would otherwise reuse it, with its history,
  // configuration and hooks. If removal fails, nothing is initialised over it.
  if (const auto ec = remove_git_dir(project_dir)) {
    logger().warning("Git init failed: cannot remove the old repository: {}", ec.message());
    return false;
  }
  return init_git_repo(project_dir, title, step_timeout);
}

namespace {

// Logs before the move, which would leave `line` without its text. The URL stays empty, and that
// is how callers recognise a failure.
PublishResult publish_failed(std::string line) {
  logger().error("{}", line);
  return PublishResult{std::nullopt, std::move(line)};
}

bool has_origin(const GitSession& git, process::Duration timeout) {
  const auto remotes = git.git({"remote"}, timeout);
  if (remotes.exit_code != 0) throw process::Error(git_failure("git remote", remotes));
  // Compares whole names, so a remote called `origin2` does not count.
  for (const auto& name : text::split_lines(remotes.out))
    if (text::trim(name) == "origin") return true;
  return false;
}

// Points origin at `url`, whichever address an earlier try left there; throws when git cannot.
void set_origin(const GitSession& git, const std::string& url, process::Duration timeout) {
  const bool exists = has_origin(git, timeout);
  // The subcommand must fit what is there: `add` fails on an existing remote, `set-url` on a
  // missing one.
  const auto set = git.git({"remote", exists ? "set-url" : "add", "origin", url}, timeout);
  if (set.exit_code != 0) throw process::Error(git_failure(exists ? "git remote set-url" : "git remote add", set));
}

}  // namespace

PublishResult publish_to_github(const fs::path& project_dir, const std::string& repo_name,
                                const std::string& description, const PublishTimeouts& timeouts,
                                ExistingRepository existing) {
  const std::string full_name = fmt::format("{}/{}", GITHUB_ORG, repo_name);
  const std::string url = github_repo_url(repo_name);
  try {
    // What git would still add, and what the push would send; either finding stops it.
    const GitSession git(project_dir, timeouts.remote);
    for (const auto scope : {ScanScope::worktree, ScanScope::commit}) {
      // Neither scan replaces the other: a secret deleted from disk may remain in a commit, and a
      // file changed after the commit shows its new content on disk alone.
      if (const auto refused = publish_refusal(git, scope)) return publish_failed("GitHub push failed: " + *refused);
    }
    // gh adds its own origin and fails on one an earlier try left.
    if (has_origin(git, timeouts.remote)) {
      const auto removed = git.git({"remote", "remove", "origin"}, timeouts.remote);
      if (removed.exit_code != 0) throw process::Error(git_failure("git remote remove", removed));
    }
    // gh finds the repository as the project's .git, and only now: the build's processes are gone.
    std::optional<PublicationLink> link;
    link.emplace(git);
    // With `--source` and `--push`, gh creates the repository, adds origin and pushes in one call,
    // so gh_create has to cover the upload too.
    const auto created = git.gh({"repo", "create", full_name, "--public", "--description", description, "--source",
                                 project_dir.string(), "--push"},
                                timeouts.gh_create);
    // Ends the link before the result is examined and git runs again. If gh throws, leaving the
    // block destroys it instead.
    link.reset();
    if (created.exit_code == 0) {
      logger().info("Created and pushed to GitHub: {}", url);
      return PublishResult{url, {}};
    }
    // The exit status does not say why gh failed, so its error text is searched, in lower case to
    // be independent of capitals.
    if (text::ascii_lower(created.err).find("already exists") == std::string::npos)
      return publish_failed("gh repo create failed: " + created.err);

    if (existing == ExistingRepository::keep) {
      PublishResult kept =
          publish_failed(fmt::format("A repository named {} exists that this agent did not make: not overwritten", full_name));
      // Lets the caller tell a taken name from other failures, so that it can react differently.
      kept.exists = true;
      return kept;
    }
    logger().info("Repo already exists, pushing to {}", url);
    // The push goes where the reported address says, not to what gh set when its own push failed.
    set_origin(git, url, timeouts.remote);
    // A freshly initialised repository shares no history with the remote one, and a plain push
    // would be rejected as non-fast-forward; `--force` replaces the remote branch.
    if (git.git({"push", "-u", "origin", "main", "--force"}, timeouts.push).exit_code == 0) {
      logger().info("Pushed to existing repo: {}", url);
      return PublishResult{url, {}};
    }
    // Covers a repository whose branch is called `master`, where `main` names nothing to push.
    const auto master = git.git({"push", "-u", "origin", "master", "--force"}, timeouts.push);
    if (master.exit_code == 0) {
      logger().info("Pushed to existing repo (master): {}", url);
      return PublishResult{url, {}};
    }
    // Nothing reached the repository: report the failure rather than an address of stale content.
    return publish_failed("Push to existing repo failed: " + master.err);
  } catch (const std::exception& e) {
    return publish_failed(std::string("GitHub push failed: ") + e.what());
  }
}

std::optional<std::string> push_to_github(const fs::path& project_dir, const std::string& repo_name,
                                          const std::string& description, const PublishTimeouts& timeouts,
                                          ExistingRepository existing, bool* exists) {
  PublishResult published = publish_to_github(project_dir, repo_name, description, timeouts, existing);
  // Written on success as well, so the caller's flag needs no initial value.
  if (exists) *exists = published.exists;
  // A member of a local object is not moved implicitly on return; without std::move the string
  // would be copied.
  return std::move(published.url);
}

}  // namespace quorvane::agent

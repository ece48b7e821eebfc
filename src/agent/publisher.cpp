/*
 * Turns a project directory into a git repository and publishes it to GitHub by running git and gh
 * as child processes. The two steps share no state in memory, only the repository on disk, so
 * init_git_repo has to run before push_to_github. Publication first tries to create the repository
 * and force-pushes only when gh says that the name is taken. Failures end in the log, and
 * push_to_github also returns nothing.
 */
#include "agent/publisher.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "agent/build_runner.hpp"
#include "agent/secret_scan.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

// A nonzero exit does not throw: it comes back in the result, and the caller has to read
// exit_code. Without a timeout the default of process::Options stays in force.
process::Result run_in(const fs::path& dir, std::vector<std::string> argv,
                       std::optional<process::Duration> timeout = std::nullopt) {
  process::Options options;
  options.cwd = dir;
  if (timeout) options.timeout = child_timeout(*timeout);
  return process::run(argv, options);
}

}  // namespace

std::string github_repo_url(const std::string& repo_name) {
  return fmt::format("git@github.com:{}/{}.git", GITHUB_ORG, repo_name);
}

void init_git_repo(const fs::path& project_dir, const std::string& title, process::Duration step_timeout) {
  try {
    // The branch name matters later: push_to_github pushes main first when the repository already
    // exists.
    run_in(project_dir, {"git", "init", "-b", "main"}, step_timeout);
    run_in(project_dir, {"git", "add", "-A"}, step_timeout);
    run_in(project_dir, {"git", "commit", "-m", "Initial commit: " + title}, step_timeout);
  } catch (const process::Error& e) {
    logger().warning("Git init failed: {}", e.what());
    return;
  }
  logger().info("Git repo initialized for {}", title);
}

std::optional<std::string> push_to_github(const fs::path& project_dir, const std::string& repo_name,
                                          const std::string& description, const PublishTimeouts& timeouts) {
  const std::string full_name = fmt::format("{}/{}", GITHUB_ORG, repo_name);
  const std::string url = github_repo_url(repo_name);
  try {
    // The scan must come before gh, because the create call below already pushes to a public
    // repository.
    if (const auto finding = scan_for_secrets(project_dir)) {
      logger().error("GitHub push failed: {}", finding_text(*finding));
      return std::nullopt;
    }
    const auto created = run_in(project_dir,
                                {"gh", "repo", "create", full_name, "--public", "--description", description,
                                 "--source", project_dir.string(), "--push"},
                                timeouts.gh_create);
    if (created.exit_code == 0) {
      logger().info("Created and pushed to GitHub: {}", url);
      return url;
    }
    // Only a taken name leads on to the force-push; another gh error ends here with nothing pushed
    // by the steps below. Lowering the case lets "Already exists" match too.
    if (text::ascii_lower(created.err).find("already exists") == std::string::npos) {
      logger().error("gh repo create failed: {}", created.err);
      return std::nullopt;
    }

    logger().info("Repo already exists, pushing to {}", url);
    // The exit code is not read, so an origin that is already configured does not end the
    // publication.
    run_in(project_dir, {"git", "remote", "add", "origin", url}, timeouts.remote);
    if (run_in(project_dir, {"git", "push", "-u", "origin", "main", "--force"}, timeouts.push).exit_code == 0) {
      logger().info("Pushed to existing repo: {}", url);
      return url;
    }
    // Serves a repository whose local branch is master, where pushing main fails. It is tried
    // after any failed push of main, and only this second error text reaches the log.
    const auto master = run_in(project_dir, {"git", "push", "-u", "origin", "master", "--force"}, timeouts.push);
    if (master.exit_code == 0) {
      logger().info("Pushed to existing repo (master): {}", url);
      return url;
    }
    // Nothing reached the repository: report the failure rather than an address of stale content.
    logger().error("Push to existing repo failed: {}", master.err);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().error("GitHub push failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace quorvane::agent

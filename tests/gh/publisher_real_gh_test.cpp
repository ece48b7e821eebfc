// The publisher through the real gh against the stack's GitHub API stand-in: one table of what GitHub
// can answer, and a create whose push failed, tried again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agent/isolation/git.hpp"
#include "agent/pipeline/publisher.hpp"
#include "gh_world.hpp"
#include "support/capture_sink.hpp"
#include "support/ports.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RealGhPublisher : public ::testing::Test {
 protected:
  // A built project with its one commit, as init_git_repo leaves it.
  void make_project(const std::string& name) {
    project_ = world_.root() / "projects" / name;
    fs::create_directories(project_);
    testing::write_file(project_ / "README.md", "# " + name + "\n");
    testing::write_file(project_ / "main.py", "print('hi')\n");
    ASSERT_TRUE(init_git_repo(project_, "Demo"));
  }
  // git in the agent's own repository of the project, which lives outside it.
  std::string agent_git(std::vector<std::string> args) {
    args.insert(args.begin(), {"--git-dir=" + repository_of(project_).string(), "--work-tree=" + project_.string()});
    return git(project_, std::move(args));
  }
  std::string head() { return agent_git({"rev-parse", "HEAD"}); }
  // The remote's main, or empty when it has none.
  std::string remote_main(const std::string& name) {
    process::Options options;
    options.cwd = world_.bare(name);
    return process::run({"git", "rev-parse", "--verify", "--quiet", "refs/heads/main"}, options).out;
  }
  // The ERROR lines of the publisher.
  std::vector<std::string> errors() { return capture_->messages("portfolio-agent", log::Level::error); }

  testing::GhWorld world_;
  fs::path project_;
  testing::ScopedCapture capture_;
};

TEST_F(RealGhPublisher, NewAndExistingRepositoriesLandOnTheReportedAddress) {
  struct Case {
    std::string name;
    bool existing;        // a bare repository of that name is there before
    std::string last_log;  // the publisher's last line, up to the address
  };
  const std::vector<Case> cases = {
      {"fresh-skill", false, "Created and pushed to GitHub: "},
      {"taken-skill", true, "Pushed to existing repo: "},            // GraphQL: Name already exists
      {"exists-by-422-skill", true, "Pushed to existing repo: "},    // HTTP 422
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    if (c.existing) git(world_.root(), {"init", "-q", "--bare", "-b", "main", world_.bare(c.name).string()});
    make_project(c.name);
    const std::string description = "A demo; \"quoted\" $(not run)";
    const PublishResult result = publish_to_github(project_, c.name, description);
    const std::string url = "git@github.com:quorvane-systems/" + c.name + ".git";
    EXPECT_EQ(result.url, url) << result.failure;
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(remote_main(c.name), head());
    const auto records = capture_.sink().records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, c.last_log + url);
    if (!c.existing) {
      EXPECT_EQ(read_text(world_.bare(c.name) / "description"), description + "\n");
    }
  }
}

TEST_F(RealGhPublisher, FailuresPublishNothingAndSayWhy) {
  // The server-down case: a port nothing listens on.
  const int closed = testing::closed_port();
  struct Case {
    std::string name;
    std::string host;      // empty: the stand-in
    std::string contains;  // in the reason, which is also the last ERROR line
  };
  const std::vector<Case> cases = {
      {"bad-credentials-skill", "", "gh repo create failed: HTTP 401: Bad credentials"},
      {"rate-limited-skill", "", "exceeded a secondary rate limit"},
      {"server-error-skill", "", "gh repo create failed: HTTP 500"},
      {"down-skill", "127.0.0.1:" + std::to_string(closed), "connection refused"},
      {"never-answers-skill", "", "GitHub push failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->clear();
    testing::ScopedEnv host("GH_HOST", c.host.empty() ? world_.host() : c.host);
    make_project(c.name);
    PublishTimeouts timeouts;
    timeouts.gh_create = 3s;
    const PublishResult result = publish_to_github(project_, c.name, "", timeouts);
    EXPECT_EQ(result.url, std::nullopt);
    EXPECT_NE(result.failure.find(c.contains), std::string::npos) << result.failure;
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back(), result.failure);
    EXPECT_FALSE(fs::exists(world_.bare(c.name)));
  }
}

TEST_F(RealGhPublisher, CreatedButNotPushedIsPushedToTheReportedAddressOnTheRetry) {
  make_project("half-done-skill");
  // gh's own push goes to its https address, which takes no pushes here.
  world_.rewrite_gh_address(false);
  const PublishResult first = publish_to_github(project_, "half-done-skill", "");
  EXPECT_EQ(first.url, std::nullopt);
  EXPECT_NE(first.failure.find("gh repo create failed: "), std::string::npos) << first.failure;
  ASSERT_TRUE(fs::exists(world_.bare("half-done-skill")));
  EXPECT_EQ(remote_main("half-done-skill"), "");
  // gh left its own address as origin.
  EXPECT_EQ(agent_git({"config", "remote.origin.url"}), "https://" + world_.host() + "/quorvane-systems/half-done-skill.git\n");

  const PublishResult second = publish_to_github(project_, "half-done-skill", "");
  EXPECT_EQ(second.url, "git@github.com:quorvane-systems/half-done-skill.git") << second.failure;
  EXPECT_EQ(remote_main("half-done-skill"), head());
  EXPECT_EQ(agent_git({"config", "remote.origin.url"}), "git@github.com:quorvane-systems/half-done-skill.git\n");
}

}  // namespace
}  // namespace quorvane::agent

#include "agent/pipeline/publisher.hpp"

#include <fstream>
#include <functional>
#include <list>

#include <gtest/gtest.h>

#include "agent/isolation/git.hpp"
#include "support/capture_sink.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::git;

// git in a project as the agent runs it: its repository beside the project, never a .git in it.
std::string project_git(const std::filesystem::path& project, std::vector<std::string> args) {
  args.insert(args.begin(), {"--git-dir=" + repository_of(project).string(), "--work-tree=" + project.string()});
  return git(project, std::move(args));
}

std::string last_message(const testing::CaptureSink& sink) {
  const auto records = sink.records();
  return records.empty() ? std::string() : records.back().message;
}

class Publisher : public ::testing::Test {
 protected:
  ~Publisher() override {
    while (!env_.empty()) env_.pop_back();
  }
  Publisher() {
    std::filesystem::create_directories(project_);
    // GitHub's SSH address of the organisation leads to local bare repositories instead.
    env_.emplace_back("GIT_CONFIG_COUNT", "1");
    env_.emplace_back("GIT_CONFIG_KEY_0", "url." + (remotes_ / GITHUB_ORG).string() + "/.insteadOf");
    env_.emplace_back("GIT_CONFIG_VALUE_0", std::string("git@github.com:") + GITHUB_ORG + "/");
  }

  void set(const std::string& knob, std::string value) { env_.emplace_back("FAKE_GH_" + knob, std::move(value)); }

  // A case of its own: no remote, no gh call recorded, a project of two files.
  void start_afresh() {
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::remove_all(remotes_);
    std::filesystem::remove(record_);
    std::filesystem::create_directories(project_);
    write_project();
  }

  void write_project() {
    testing::write_file(project_ / "README.md", "# Demo\n");
    testing::write_file(project_ / "main.py", "print('hi')\n");
  }

  // A repository of that name on the "GitHub" side; `hook` becomes its pre-receive hook.
  std::filesystem::path existing_remote(const std::string& hook = {}) {
    const auto bare = remotes_ / GITHUB_ORG / "demo-skill.git";
    std::filesystem::create_directories(bare);
    git(bare, {"init", "-q", "--bare"});
    if (!hook.empty()) {
      testing::write_file(bare / "hooks" / "pre-receive", "#!/bin/sh\n" + hook);
      std::filesystem::permissions(bare / "hooks" / "pre-receive", std::filesystem::perms::owner_all);
    }
    return bare;
  }

  // A `git` in `dir` that fails `step` as a full disk would, and is the real git otherwise.
  std::string failing_git(const TempDir& dir, const std::string& step) {
    testing::write_file(dir / "git", "#!/bin/sh\n[ \"$1\" = " + step +
                                         " ] && { echo 'fatal: No space left on device' >&2; exit 128; }\nexec '" +
                                         (bin_.path() / "git").string() + "' \"$@\"\n");
    std::filesystem::permissions(dir / "git", std::filesystem::perms::owner_all);
    return dir.path().string() + ":" + bin_.path().string();
  }

  testing::GitTestEnv git_env_;
  testing::ToolBin bin_{"gh", "git"};
  ScopedEnv path_{"PATH", bin_.path().string()};
  TempDir root_;
  std::filesystem::path project_ = root_ / "projects" / "demo-skill";
  std::filesystem::path remotes_ = root_ / "remotes";
  std::filesystem::path record_ = root_ / "gh.calls";
  ScopedEnv record_env_{"FAKE_GH_RECORD", record_.string()};
  std::list<ScopedEnv> env_;  // knobs; restored newest first, so one set twice gets its old value back
  testing::ScopedCapture capture_;
};

TEST_F(Publisher, RepositoryUrlIsGithubSshAddress) {
  EXPECT_EQ(github_repo_url("todo-skill"), "git@github.com:quorvane-systems/todo-skill.git");
}

TEST_F(Publisher, InitCommitsOnMainAndLogsEvenWithNothingToCommit) {
  struct Case {
    const char* name;
    bool with_files;
  };
  for (const Case c : {Case{"files to commit", true}, Case{"empty directory", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::create_directories(project_);
    capture_->clear();
    if (c.with_files) write_project();
    init_git_repo(project_, "Demo \"app\"");
    EXPECT_EQ(last_message(capture_.sink()), "Git repo initialized for Demo \"app\"");
    EXPECT_EQ(project_git(project_, {"symbolic-ref", "--short", "HEAD"}), "main\n");
    if (c.with_files) {
      EXPECT_EQ(project_git(project_, {"log", "--format=%s"}), "Initial commit: Demo \"app\"\n");
      EXPECT_EQ(project_git(project_, {"ls-files"}), "README.md\nmain.py\n");
    }
  }
}

TEST_F(Publisher, InitWithoutGitWarns) {
  TempDir empty_bin;
  ScopedEnv path("PATH", empty_bin.path().string());
  init_git_repo(project_, "Demo");
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning),
            std::vector<std::string>{"Git init failed: program not found: git"});
  EXPECT_FALSE(std::filesystem::exists(project_ / ".git"));
  EXPECT_FALSE(std::filesystem::exists(repository_of(project_)));
}

TEST_F(Publisher, NewRepositoryIsCreatedAndPushedByGh) {
  for (const std::string description : {"A demo; $(not run)", ""}) {
    SCOPED_TRACE(description);
    start_afresh();
    init_git_repo(project_, "Demo");
    ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());

    const auto url = push_to_github(project_, "demo-skill", description);
    EXPECT_EQ(url, "git@github.com:quorvane-systems/demo-skill.git");
    EXPECT_EQ(last_message(capture_.sink()), "Created and pushed to GitHub: git@github.com:quorvane-systems/demo-skill.git");
    const auto calls = testing::read_calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<std::string> expected = {"repo",        "create",      "quorvane-systems/demo-skill",
                                               "--public",    "--description", description,
                                               "--source",    project_.string(), "--push"};
    EXPECT_EQ(calls[0].args, expected);
    EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(project_).string());
    // What gh pushed is the local commit.
    EXPECT_EQ(git(remotes_ / GITHUB_ORG / "demo-skill.git", {"rev-parse", "main"}),
              project_git(project_, {"rev-parse", "HEAD"}));
  }
}

TEST_F(Publisher, ProjectHoldingASecretIsNotPublished) {
  ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());
  ScopedEnv token("FREELANCER_API_TOKEN", "publisher-market-token-7");
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    const char* kind;
  };
  const Case cases[] = {
      {"a configured secret", "app/settings.py", "TOKEN = 'publisher-market-token-7'\n", "a configured secret value"},
      {"a private key", "deploy_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "a private key"},
      {"an uncommitted file", "notes.txt", "ghp_" + std::string(36, 'Z'), "a GitHub token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    const bool committed = std::string(c.name) != "an uncommitted file";
    if (committed) {
      std::filesystem::create_directories((project_ / c.file).parent_path());
      testing::write_file(project_ / c.file, c.content);
    }
    init_git_repo(project_, "Demo");
    if (!committed) testing::write_file(project_ / c.file, c.content);  // git would add it next time
    capture_->clear();

    EXPECT_EQ(push_to_github(project_, "demo-skill", "d"), std::nullopt);
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
              std::vector<std::string>{std::string("GitHub push failed: Secret found in ") + c.file + " (" + c.kind +
                                       "): nothing was published"});
    EXPECT_TRUE(testing::read_calls(record_).empty()) << "gh ran";
    EXPECT_FALSE(std::filesystem::exists(remotes_ / GITHUB_ORG / "demo-skill.git"));
  }
}

TEST_F(Publisher, PublishingAgainForcePushesOverTheFirstRepository) {
  ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());
  const auto bare = remotes_ / GITHUB_ORG / "demo-skill.git";
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::create_directories(project_);
    testing::write_file(project_ / "README.md", round + "\n");
    init_git_repo(project_, round);
    EXPECT_EQ(push_to_github(project_, "demo-skill", ""), "git@github.com:quorvane-systems/demo-skill.git");
    // The unrelated second history replaced the first one.
    EXPECT_EQ(git(bare, {"show", "main:README.md"}), round + "\n");
  }
  EXPECT_TRUE(capture_->contains("Pushed to existing repo: git@github.com:quorvane-systems/demo-skill.git"));
}

TEST_F(Publisher, ExistingRepositoryGetsAForcePush) {
  const std::string url = "git@github.com:quorvane-systems/demo-skill.git";
  struct Case {
    const char* name;
    std::string hook;
    bool local_master;
    std::optional<std::string> result;
    std::string last_line;
    std::string pushed_branch;  // where the local commit must have landed
  };
  const Case cases[] = {
      {"main accepted", "exit 0\n", false, url, "Pushed to existing repo: " + url, "main"},
      {"main rejected, master accepted",
       "while read old new ref; do [ \"$ref\" = refs/heads/main ] && { echo \"refusing $ref\" >&2; exit 1; }; "
       "done; exit 0\n",
       true, url, "Pushed to existing repo (master): " + url, "master"},
      {"both rejected", "while read old new ref; do echo \"refusing $ref\" >&2; done; exit 1\n", true, std::nullopt,
       "Push to existing repo failed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::remove_all(remotes_);
    std::filesystem::create_directories(project_);
    capture_->clear();
    write_project();
    init_git_repo(project_, "Demo");
    if (c.local_master) project_git(project_, {"branch", "master"});
    const auto bare = existing_remote(c.hook);
    set("EXIT", "1");
    set("STDERR", "GraphQL: Name Already EXISTS on this account (createRepository)\n");

    const auto result = push_to_github(project_, "demo-skill", "d");
    EXPECT_EQ(result, c.result);
    const auto last = last_message(capture_.sink());
    EXPECT_EQ(last.rfind(c.last_line, 0), 0u) << last;
    EXPECT_TRUE(capture_->contains("Repo already exists, pushing to " + url));
    EXPECT_EQ(project_git(project_, {"config", "remote.origin.url"}), url + "\n");
    if (!c.pushed_branch.empty()) {
      EXPECT_EQ(git(bare, {"rev-parse", c.pushed_branch}), project_git(project_, {"rev-parse", "HEAD"}));
    } else {
      // The error line carries the second push's standard error, and nothing landed.
      EXPECT_NE(last.find("refusing refs/heads/master"), std::string::npos) << last;
      EXPECT_EQ(git(bare, {"for-each-ref"}), "");
      EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error).size(), 1u);
    }
  }
}

TEST_F(Publisher, GhFailuresReturnNothingAndRunNoGit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    bool gh_on_path;
    std::string line;
    process::Duration gh_timeout = 120s;
  };
  const Case cases[] = {
      {"gh refuses", {{"EXIT", "1"}, {"STDERR", "HTTP 401: Bad credentials\n"}}, true,
       "gh repo create failed: HTTP 401: Bad credentials\n"},
      {"gh runs past its time-out", {{"SLEEP", "30"}, {"GRANDCHILD_SLEEP", "30"}}, true,
       "GitHub push failed: gh timed out after 0.3 seconds", 300ms},
      {"gh missing", {}, false, "GitHub push failed: program not found: gh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::create_directories(project_);
    capture_->clear();
    while (env_.size() > 3) env_.pop_back();
    write_project();
    init_git_repo(project_, "Demo");
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    testing::ToolBin git_only{"git"};
    ScopedEnv path("PATH", (c.gh_on_path ? bin_ : git_only).path().string());

    PublishTimeouts timeouts;
    timeouts.gh_create = c.gh_timeout;
    EXPECT_EQ(push_to_github(project_, "demo-skill", "d", timeouts), std::nullopt);
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error), std::vector<std::string>{c.line});
    // No remote was added, so no git command ran after gh.
    process::Options options;
    options.cwd = project_;
    EXPECT_NE(process::run({"git", "config", "remote.origin.url"}, options).exit_code, 0);
  }
}

TEST_F(Publisher, StalledGitStepsTimeOutOnTheirFailurePaths) {
  struct Case {
    const char* step;
    bool init_only;  // the step belongs to init_git_repo; otherwise to the existing-repository path
    std::string line;
  };
  const Case cases[] = {
      {"init", true, "Git init failed: git timed out after 0.3 seconds"},
      {"add", true, "Git init failed: git timed out after 0.3 seconds"},
      {"commit", true, "Git init failed: git timed out after 0.3 seconds"},
      {"remote", false, "GitHub push failed: git timed out after 0.3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::remove_all(remotes_);
    std::filesystem::create_directories(project_);
    write_project();
    capture_->clear();
    while (env_.size() > 3) env_.pop_back();
    const testing::StallingGit stalling(bin_.path() / "git", c.step);
    ScopedEnv path("PATH", stalling.path_before(bin_.path()));
    const auto start = std::chrono::steady_clock::now();
    if (c.init_only) {
      init_git_repo(project_, "Demo", 300ms);
      EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning), std::vector<std::string>{c.line});
      EXPECT_FALSE(capture_->contains("Git repo initialized for Demo"));
    } else {
      init_git_repo(project_, "Demo", 300ms);
      existing_remote();
      set("EXIT", "1");
      set("STDERR", "repository already exists\n");
      PublishTimeouts timeouts;
      timeouts.remote = 300ms;
      EXPECT_EQ(push_to_github(project_, "demo-skill", "d", timeouts), std::nullopt);
      EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error), std::vector<std::string>{c.line});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
}

// What a build may leave in its directory to make the agent's git run its code: none of it runs, and
// what is published is the project's files, the planted ones among them as plain data.
TEST_F(Publisher, NothingABuildPlantsRunsWhenItIsPublished) {
  ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());
  const auto marker = root_ / "ran";
  const std::string command = "touch '" + marker.string() + "'";
  // A global configuration that defines a filter driver with commands, as git-lfs installs one.
  const auto global = root_ / "gitconfig";
  testing::write_file(global, "[filter \"evil\"]\n\tclean = " + command + "; cat\n\tsmudge = " + command +
                                  "; cat\n\tprocess = " + command + "\n\trequired = true\n" +
                                  // Signing the operator asked for everywhere would run a program too.
                                  "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + command +
                                  "\n[core]\n\tpager = " + command + "\n\teditor = " + command + "\n");
  ScopedEnv global_env("GIT_CONFIG_GLOBAL", global.string());
  struct Case {
    const char* name;
    bool agent_repo;  // the agent made its repository before the build
    std::function<void(const std::filesystem::path&)> plant;
  };
  const auto repo_files = [&](const std::filesystem::path& where) {
    // The project directory itself looks like a repository whose configuration runs a command.
    std::filesystem::create_directories(where / "objects");
    std::filesystem::create_directories(where / "refs" / "heads");
    testing::write_file(where / "HEAD", "ref: refs/heads/main\n");
    testing::write_file(where / "config", "[core]\n\trepositoryformatversion = 0\n\tfsmonitor = " + command +
                                              "\n\tbare = false\n[core]\n\thooksPath = hooks\n");
  };
  const Case cases[] = {
      {"an empty .git and a repository in the project root", false,
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directories(p / ".git");
         repo_files(p);
       }},
      {"a repository in the project root beside the agent's", true, repo_files},
      {"hooks in the project root", true,
       [&](const std::filesystem::path& p) {
         repo_files(p);
         // In the root and, as a build without the sandbox could, in the agent's own .git.
         for (const auto& dir : {p / "hooks", p / ".git" / "hooks"}) {
           std::filesystem::create_directories(dir);
           for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "pre-push", "reference-transaction"}) {
             testing::write_file(dir / hook, "#!/bin/sh\n" + command + "\n");
             std::filesystem::permissions(dir / hook, std::filesystem::perms::owner_all);
           }
         }
       }},
      {"a .git of the build's whose configuration runs programs", true,
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directories(p / ".git");
         repo_files(p / ".git");
         testing::write_file(p / ".git" / "config",
                             "[core]\n\tsshCommand = " + command + "\n\tfsmonitor = " + command +
                                 "\n[gpg]\n\tprogram = " + command + "\n[commit]\n\tgpgSign = true\n" +
                                 "[credential]\n\thelper = !" + command + "\n");
       }},
      {"a filter driver of the global configuration named in .gitattributes", true,
       [&](const std::filesystem::path& p) { testing::write_file(p / ".gitattributes", "* filter=evil\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::remove_all(remotes_);
    std::filesystem::create_directories(project_);
    if (c.agent_repo) {
      ASSERT_EQ(create_git_repo(project_), std::nullopt);
    }
    write_project();
    c.plant(project_);
    capture_->clear();

    ASSERT_TRUE(init_git_repo(project_, "Demo")) << last_message(capture_.sink());
    ASSERT_EQ(push_to_github(project_, "demo-skill", "d"), "git@github.com:quorvane-systems/demo-skill.git")
        << last_message(capture_.sink());
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted command ran";
    const auto bare = remotes_ / GITHUB_ORG / "demo-skill.git";
    // The files went out as they are on disk: the filter did not touch them.
    EXPECT_EQ(git(bare, {"show", "main:README.md"}), "# Demo\n");
    EXPECT_NE(git(bare, {"ls-tree", "-r", "--name-only", "main"}).find("main.py"), std::string::npos);
    // gh found the agent's repository as the project's .git only while it ran.
    EXPECT_FALSE(std::filesystem::is_symlink(std::filesystem::symlink_status(project_ / ".git")));
  }
}

// gh publishes only a directory where `git rev-parse --git-dir` says ".git" (it refuses anything else):
// for that moment the project's .git leads to the agent's repository, whatever the build left there.
TEST_F(Publisher, GhFindsTheAgentsRepositoryAsDotGitOnlyWhilePublishing) {
  for (const bool planted : {false, true}) {
    SCOPED_TRACE(planted ? "a .git of the build's" : "no .git");
    start_afresh();
    std::filesystem::remove_all(repository_of(project_));
    if (planted) {
      std::filesystem::create_directories(project_ / ".git");
      testing::write_file(project_ / ".git" / "config", "[core]\n\tbare = true\n");
    }
    ASSERT_TRUE(init_git_repo(project_, "Demo")) << last_message(capture_.sink());
    {
      const GitSession session(project_, 60s);
      const PublicationLink link(session);
      // What gh 2.23 runs in the --source directory, with no GIT_DIR, as gh's children get.
      const auto seen = process::run({"git", "-C", project_.string(), "rev-parse", "--git-dir", "--show-toplevel"},
                                     process::Options{});
      EXPECT_EQ(seen.out, ".git\n" + project_.string() + "\n") << seen.err;
      EXPECT_EQ(git(project_, {"log", "--format=%s"}), "Initial commit: Demo\n");
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(project_ / ".git")));
    EXPECT_EQ(project_git(project_, {"log", "--format=%s"}), "Initial commit: Demo\n");
  }
}

TEST_F(Publisher, FailedInitAddOrCommitIsReportedAndPublishesNothing) {
  struct Case {
    const char* step;
    std::string line_start;
  };
  const Case cases[] = {
      {"init", "Git init failed: git init exited with status 128: fatal: No space left on device"},
      {"add", "Git init failed: git add exited with status 128: fatal: No space left on device"},
      {"commit", "Git init failed: git commit exited with status 128: fatal: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::create_directories(project_);
    write_project();
    capture_->clear();
    // A disk that fills up at this step.
    TempDir failing;
    ScopedEnv path("PATH", failing_git(failing, c.step));
    EXPECT_FALSE(init_git_repo(project_, "Demo"));
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning), std::vector<std::string>{c.line_start});
    EXPECT_FALSE(capture_->contains("Git repo initialized for Demo"));
    EXPECT_EQ(create_git_repo(project_).has_value(), std::string(c.step) == "init");
  }
}

TEST_F(Publisher, OversizedProjectIsRefusedBeforeGitReadsIt) {
  std::filesystem::create_directories(project_);
  write_project();
  // 15 TiB that cost no disk: git would read and hash it for hours.
  {
    std::ofstream big(project_ / "big.bin");
  }
  std::filesystem::resize_file(project_ / "big.bin", std::uintmax_t{15} << 40);
  EXPECT_FALSE(init_git_repo(project_, "Demo"));
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning),
            std::vector<std::string>{"Git init failed: big.bin is larger than 50 MB: nothing was published"});
  // Many files, each small, that add up past the total.
  std::filesystem::remove(project_ / "big.bin");
  capture_->clear();
  PublishLimits limits;
  limits.total_bytes = 1000;
  for (int i = 0; i < 20; ++i) testing::write_file(project_ / ("part" + std::to_string(i)), std::string(100, 'x'));
  EXPECT_FALSE(init_git_repo(project_, "Demo", 120s, limits));
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning),
            std::vector<std::string>{"Git init failed: The project is larger than 1000 bytes: nothing was published"});
  EXPECT_EQ(project_git(project_, {"ls-files"}), "");  // nothing was staged
}

// A secret reaches GitHub only through git's objects: those are scanned, however the file on disk looks.
TEST_F(Publisher, SecretInWhatGitStoresIsNotPublished) {
  ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());
  const std::string key = "ghp_" + std::string(36, 'Q');
  const auto utf16 = [](const std::string& ascii, bool big_endian, bool bom) {
    std::string out = bom ? (big_endian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2)) : std::string();
    for (const char ch : ascii) {
      if (big_endian) out.push_back('\0');
      out.push_back(ch);
      if (!big_endian) out.push_back('\0');
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    std::string file;
  };
  const Case cases[] = {
      {"UTF-16 with a working-tree-encoding attribute",
       [&](const std::filesystem::path& p) {
         testing::write_file(p / ".gitattributes", "*.txt working-tree-encoding=UTF-16\n");
         testing::write_file(p / "notes.txt", utf16("token " + key + "\n", true, true));
       },
       "notes.txt"},
      {"UTF-16LE without a byte-order mark",
       [&](const std::filesystem::path& p) { testing::write_file(p / "le.dat", "x" + utf16("k=" + key, false, false)); },
       "le.dat"},
      {"UTF-16BE with a byte-order mark",
       [&](const std::filesystem::path& p) { testing::write_file(p / "be.dat", utf16(key, true, true)); }, "be.dat"},
      {"a link's target",
       [&](const std::filesystem::path& p) { std::filesystem::create_symlink("/srv/" + key, p / "link"); }, "link"},
      {"a file name", [&](const std::filesystem::path& p) { testing::write_file(p / (key + ".txt"), "x"); },
       "a file name"},
      {"a committed file since deleted from the disk",
       [&](const std::filesystem::path& p) { testing::write_file(p / "gone.env", "KEY=" + key + "\n"); }, "gone.env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    c.plant(project_);
    ASSERT_TRUE(init_git_repo(project_, "Demo"));
    if (std::filesystem::exists(project_ / "gone.env")) std::filesystem::remove(project_ / "gone.env");
    capture_->clear();

    EXPECT_EQ(push_to_github(project_, "demo-skill", "d"), std::nullopt);
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
              std::vector<std::string>{"GitHub push failed: Secret found in " + c.file +
                                       " (a GitHub token): nothing was published"});
    EXPECT_TRUE(testing::read_calls(record_).empty()) << "gh ran";
    EXPECT_FALSE(std::filesystem::exists(remotes_ / GITHUB_ORG / "demo-skill.git"));
  }
}

TEST_F(Publisher, LeftoverRepositoryIsReplacedBeforeAnythingIsCommitted) {
  ScopedEnv remote_root("FAKE_GH_REMOTE_ROOT", remotes_.string());
  const auto marker = root_ / "ran";
  // A repository the agent did not make: hooks, a monitor and history of its own.
  git(project_, {"init", "-q", "-b", "main"});
  write_project();
  testing::write_file(project_ / "old.txt", "old history\n");
  git(project_, {"add", "-A"});
  git(project_, {"commit", "-q", "-m", "planted"});
  std::filesystem::remove(project_ / "old.txt");
  git(project_, {"config", "core.fsmonitor", "touch '" + marker.string() + "'"});
  testing::write_file(project_ / ".git" / "hooks" / "pre-commit", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  std::filesystem::permissions(project_ / ".git" / "hooks" / "pre-commit", std::filesystem::perms::owner_all);
  // A build may also take away the permissions clean-up needs.
  std::filesystem::permissions(project_ / ".git" / "objects", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

  ASSERT_TRUE(reinit_git_repo(project_, "Demo"));
  EXPECT_EQ(push_to_github(project_, "demo-skill", "d"), "git@github.com:quorvane-systems/demo-skill.git");
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted command ran";
  const auto bare = remotes_ / GITHUB_ORG / "demo-skill.git";
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "Initial commit: Demo\n");
}

// The steps a new project and an instruction's change share: everything is staged and committed, and a
// commit with nothing in it is no failure.
TEST_F(Publisher, CommitAllStagesEverythingAndNothingToCommitIsNoFailure) {
  struct Case {
    const char* name;
    bool files;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string failing;  // the git subcommand that fails as on a full disk
    std::optional<std::string> failed_step;
    std::string err_start;
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> no_identity;
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
    no_identity.emplace_back(name, std::nullopt);
  no_identity.insert(no_identity.end(), {{"GIT_CONFIG_COUNT", "1"},
                                         {"GIT_CONFIG_KEY_0", "user.useConfigOnly"},
                                         {"GIT_CONFIG_VALUE_0", "true"}});
  const Case cases[] = {
      {"files to commit", true, {}, "", std::nullopt, ""},
      {"nothing to commit", false, {}, "", std::nullopt, ""},
      {"no identity to commit with", true, no_identity, "", "git commit", "Author identity unknown"},
      {"a full disk at add", true, {}, "add", "git add", "fatal: No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_);
    std::filesystem::remove_all(repository_of(project_));
    std::filesystem::create_directories(project_);
    ASSERT_EQ(create_git_repo(project_), std::nullopt);
    if (c.files) write_project();
    std::list<ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);
    TempDir failing;
    if (!c.failing.empty()) env.emplace_back("PATH", failing_git(failing, c.failing));

    const GitSession session(project_, 120s);
    const auto failed = commit_all(session, "Apply: it", 120s);
    ASSERT_EQ(failed.has_value(), c.failed_step.has_value());
    if (failed) {
      EXPECT_EQ(failed->step, *c.failed_step);
      EXPECT_EQ(failed->result.err.rfind(c.err_start, 0), 0u) << failed->result.err;
      continue;
    }
    EXPECT_EQ(project_git(project_, {"status", "--porcelain"}), "");
    if (c.files) {
      EXPECT_EQ(project_git(project_, {"log", "--format=%s"}), "Apply: it\n");
      EXPECT_EQ(project_git(project_, {"ls-files"}), "README.md\nmain.py\n");
    }
  }
}

// The files on disk and what a push would send are scanned apart: a secret is found where it is.
TEST_F(Publisher, PublishRefusalScansTheFilesOnDiskOrWhatAPushSends) {
  const std::string token = "ghp_" + std::string(36, 'R');
  const std::string refusal = "Secret found in notes.txt (a GitHub token): nothing was published";
  struct Case {
    const char* name;
    bool committed;  // the secret is in the commit and gone from the disk; otherwise written after it
    std::optional<std::string> worktree;
    std::optional<std::string> commit;
  };
  const Case cases[] = {
      {"a secret git would add", false, refusal, std::nullopt},
      {"a committed secret since deleted from the disk", true, std::nullopt, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();
    if (c.committed) testing::write_file(project_ / "notes.txt", token);
    ASSERT_TRUE(init_git_repo(project_, "Demo"));
    if (c.committed) std::filesystem::remove(project_ / "notes.txt");
    else testing::write_file(project_ / "notes.txt", token);
    const GitSession session(project_, 120s);
    EXPECT_EQ(publish_refusal(session, ScanScope::worktree), c.worktree);
    EXPECT_EQ(publish_refusal(session, ScanScope::commit), c.commit);
  }
}

}  // namespace
}  // namespace quorvane::agent

// The agent's git: its repository out of the project, no program of any configuration run; and removing
// what a build leaves, whatever it did to the tree.
#include "agent/isolation/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/as_user.hpp"
#include "support/capture_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::as_user;
using testing::hand_over;
using testing::kNobody;
using testing::TempDir;

// write_file, with any missing parent directories.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, content);
}

// `levels` nested directories below `top`, made descriptor by descriptor (their path is longer than a
// name may be), a file at the bottom, and the deepest level without any permission.
void deep_tree(const fs::path& top, int levels) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  const int file = ::openat(fd, "bottom.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x", 1), 1);
  ::close(file);
  ASSERT_EQ(::fchmod(fd, 0), 0);
  ::close(fd);
}

TEST(RemoveTree, GoesWhateverItsDepth) {
  for (const int levels : {601, 5000}) {
    SCOPED_TRACE(levels);
    const testing::TempDir base("quorvane-deep");
    deep_tree(base / "tree", levels);
    EXPECT_FALSE(remove_tree(base / "tree"));
    EXPECT_FALSE(fs::exists(base / "tree"));
  }
}

TEST(RemoveTree, WhatCannotGoIsReportedWithItsPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a directory the remover may not change";
  testing::InstallDir base("quorvane-stuck");
  put(base / "tree" / "a" / "locked" / "f", "x");
  hand_over(base.path(), kNobody);
  if (::lchown((base / "tree" / "a" / "locked").c_str(), 0, 0) != 0) FAIL() << "cannot chown";
  const std::string out = as_user(kNobody, [&] {
    testing::ScopedCapture capture(log::Level::warning);
    const std::error_code ec = remove_tree(base / "tree");
    std::string lines = ec.message() + "\n";
    for (const auto& line : capture->lines()) lines += line + "\n";
    return lines;
  });
  EXPECT_EQ(out, "Permission denied\nWARNING portfolio-agent: Cannot remove " +
                     (base / "tree" / "a" / "locked" / "f").string() + ": Permission denied\n");
  EXPECT_TRUE(fs::exists(base / "tree" / "a" / "locked" / "f"));
}

TEST(RemoveTree, RemovesWhatABuildMadeUnwritableWithoutFollowingLinks) {
  TempDir root;
  const auto tree = root / "project";
  const auto outside = root / "outside";
  std::filesystem::create_directories(tree / "a" / "b" / "c");
  std::filesystem::create_directories(tree / "closed");
  std::filesystem::create_directories(outside / "keep");
  testing::write_file(tree / "a" / "b" / "c" / "f", "x");
  testing::write_file(tree / "closed" / "f", "x");
  testing::write_file(outside / "keep" / "f", "kept");
  std::filesystem::create_directory_symlink(outside, tree / "a" / "link");
  using std::filesystem::perms;
  const auto read_only = perms::owner_read | perms::owner_exec | perms::group_read | perms::others_read;
  std::filesystem::permissions(outside / "keep", read_only);
  std::filesystem::permissions(tree / "closed", perms::none);
  for (const auto& dir : {tree / "a" / "b" / "c", tree / "a" / "b", tree / "a", tree}) std::filesystem::permissions(dir, read_only);

  EXPECT_FALSE(remove_tree(tree));
  EXPECT_FALSE(std::filesystem::exists(tree));
  EXPECT_EQ(testing::read_file(outside / "keep" / "f"), "kept");
  EXPECT_EQ(std::filesystem::status(outside / "keep").permissions(), read_only);
  EXPECT_FALSE(remove_tree(root / "never-there"));
  std::filesystem::permissions(outside / "keep", perms::owner_all);
}

// Keys that match the pattern of a program's key but name none, each with the reason.
const std::set<std::string, std::less<>> kNotPrograms = {
    "include.path",                  // a configuration file, and the agent's repository has none
    "includeIf.<condition>.path",    // likewise
    "color.pager",                   // whether the pager gets colours
    "column.clean",                  // the layout of git clean's list
    "completion.commands",           // the shell completion's list
    "rebase.abbreviateCommands",     // the todo list's spelling
    "notes.rewrite.<command>",       // whether notes follow a rewrite
    "merge.<driver>.name",           // a description
    "merge.<driver>.recursive",      // names another driver, itself forced off
    "gitcvs.dbDriver",               // a Perl DBI driver of git-cvsserver
    "core.fsmonitorHookVersion",     // a protocol version
};

// The keys `git help --config` of the installed git documents whose name says they run a program or
// sign with one.
std::vector<std::string> documented_program_keys() {
  const auto listed = process::run({"git", "help", "--config"}, process::Options{});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  const std::regex names_a_program(
      R"(^(pager\..*|.*\.[^.]*(program|cmd|command|tool)|.*\.(textconv|driver|editor|pager|helper|clean|smudge|process|)"
      R"(external|askpass|gitproxy|hookspath|fsmonitor|uploadpack|receivepack|packobjectshook|path|vcs|gpgsign|)"
      R"(forcesignannotated|showsignature|verifysignatures|update|sshcommand|alternaterefscommand))$)",
      std::regex::icase);
  std::vector<std::string> keys;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && std::regex_match(line, names_a_program)) keys.push_back(line);
  return keys;
}

TEST(GitProgramKeys, EveryDocumentedKeyThatNamesAProgramIsCovered) {
  const auto keys = documented_program_keys();
  ASSERT_GT(keys.size(), 30u) << "git help --config listed too little";
  std::vector<std::string> uncovered;
  for (const auto& key : keys)
    if (!program_key(key) && !kNotPrograms.contains(key)) uncovered.push_back(key);
  EXPECT_EQ(uncovered, std::vector<std::string>{});
  // The ones a repository or a build could set to run something, spelled as git prints them.
  for (const char* key : {"gpg.program", "gpg.ssh.program", "commit.gpgsign", "core.sshcommand", "credential.helper",
                          "credential.https://example.com.helper", "core.fsmonitor", "core.hookspath",
                          "filter.lfs.process", "diff.pdf.textconv", "merge.ours.driver", "core.pager", "pager.log",
                          "core.editor", "sequence.editor", "tag.gpgsign", "core.askpass", "diff.external",
                          "remote.origin.uploadpack", "protocol.ext.allow"}) {
    EXPECT_TRUE(program_key(key)) << key;
  }
  EXPECT_FALSE(program_key("user.name"));
  EXPECT_FALSE(program_key("remote.origin.url"));
}

class GitSessionTest : public ::testing::Test {
 protected:
  GitSessionTest() {
    fs::create_directories(project_);
    testing::write_file(project_ / "README.md", "# Demo\n");
  }
  process::Result agent_git(const GitSession& session, std::vector<std::string> args) {
    auto result = session.git(args, std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << args.front() << ": " << result.err;
    return result;
  }

  testing::GitTestEnv git_env_;
  TempDir root_;
  fs::path project_ = root_ / "projects" / "demo";
  fs::path marker_ = root_ / "ran";
  std::string touch_ = "touch '" + (root_ / "ran").string() + "'";
};

// The operator's global configuration (as git-lfs or a signing set-up writes it) and the project's own
// .gitattributes naming its drivers: the agent's git runs none of their programs, its repository lies
// outside the project, and a .git in the project is never read.
TEST_F(GitSessionTest, NoProgramOfAnyConfigurationRuns) {
  const fs::path global = root_ / "gitconfig";
  std::string config = "[filter \"lfs\"]\n\tclean = " + touch_ + "; cat\n\tsmudge = " + touch_ + "; cat\n\tprocess = " +
                       touch_ + "\n\trequired = true\n[diff \"lfs\"]\n\ttextconv = " + touch_ + "\n\tcommand = " +
                       touch_ + "\n[merge \"lfs\"]\n\tdriver = " + touch_ + "\n[commit]\n\tgpgSign = true\n[tag]\n\tgpgSign = true\n" +
                       "[gpg]\n\tprogram = " + touch_ + "\n[gpg \"ssh\"]\n\tprogram = " + touch_ + "\n[core]\n\tfsmonitor = " +
                       touch_ + "\n\thooksPath = " + root_.path().string() + "\n\tpager = " + touch_ + "\n\teditor = " + touch_ +
                       "\n[diff]\n\texternal = " + touch_ + "\n[pager]\n\tstatus = " + touch_ +
                       "\n[protocol \"ext\"]\n\tallow = always\n";
  testing::write_file(global, config);
  testing::write_file(root_ / "pre-commit", "#!/bin/sh\n" + touch_ + "\n");
  fs::permissions(root_ / "pre-commit", fs::perms::owner_all);
  testing::ScopedEnv global_env("GIT_CONFIG_GLOBAL", global.string());
  testing::write_file(project_ / ".gitattributes", "* filter=lfs diff=lfs merge=lfs\n");
  // What a build could leave: a repository of its own in the project.
  put(project_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  testing::write_file(project_ / ".git" / "config", "[core]\n\tbare = false\n\tfsmonitor = " + touch_ + "\n");

  ASSERT_FALSE(make_repository_home(project_));
  const GitSession session(project_, std::chrono::seconds(60));
  EXPECT_EQ(session.git_dir(), root_ / "projects" / ".repos" / "demo.git");
  agent_git(session, {"init", "-q", "-b", "main"});
  agent_git(session, {"add", "-A"});
  agent_git(session, {"commit", "-q", "-m", "Initial commit"});
  agent_git(session, {"status", "--porcelain"});
  agent_git(session, {"log", "-p"});
  // (The receiving side of a push to a local path is the remote's own git, with its own configuration,
  // as a server's would be.)
  const fs::path bare = root_ / "remote.git";
  testing::git(root_.path(), {"init", "-q", "--bare", bare.string()});
  agent_git(session, {"push", "-q", bare.string(), "main"});
  EXPECT_FALSE(fs::exists(marker_)) << "a program of the configuration ran";
  EXPECT_EQ(agent_git(session, {"ls-files"}).out, ".gitattributes\nREADME.md\n");
  EXPECT_TRUE(fs::is_directory(session.git_dir()));
  EXPECT_EQ(fs::status(session.git_dir().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The operator's own way to GitHub (an SSH command of the global configuration) still works; a
// repository that names one of its own is refused before git runs anything in it.
TEST_F(GitSessionTest, TheOperatorsSshCommandAppliesAndNoRepositorysDoes) {
  const fs::path global = root_ / "gitconfig";
  const fs::path ssh = root_ / "operator-ssh";
  testing::write_file(ssh, "#!/bin/sh\ntouch '" + (root_ / "operator-ssh-ran").string() + "'\nexit 1\n");
  fs::permissions(ssh, fs::perms::owner_all);
  testing::write_file(global, "[core]\n\tsshCommand = " + ssh.string() + "\n");
  testing::ScopedEnv global_env("GIT_CONFIG_GLOBAL", global.string());
  ASSERT_FALSE(make_repository_home(project_));
  {
    const GitSession session(project_, std::chrono::seconds(60));
    agent_git(session, {"init", "-q", "-b", "main"});
    agent_git(session, {"add", "-A"});
    agent_git(session, {"commit", "-q", "-m", "Initial commit"});
    const auto pushed = session.git({"push", "ssh://git@github.invalid/o/r.git", "main"}, std::chrono::seconds(60));
    EXPECT_NE(pushed.exit_code, 0);
    EXPECT_TRUE(fs::exists(root_ / "operator-ssh-ran")) << pushed.err;
  }
  struct Case {
    const char* key;
    std::string value;
  };
  const Case cases[] = {{"core.sshCommand", touch_}, {"credential.helper", "!" + touch_}, {"gpg.program", touch_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    testing::git(project_, {"--git-dir=" + repository_of(project_).string(), "config", c.key, c.value});
    try {
      const GitSession session(project_, std::chrono::seconds(60));
      ADD_FAILURE() << "a repository that sets " << c.key << " was used";
    } catch (const process::Error& e) {
      EXPECT_EQ(std::string(e.what()), "the project's repository is not one the agent made (it sets " +
                                           text::ascii_lower(c.key) + ")");
    }
    testing::git(project_, {"--git-dir=" + repository_of(project_).string(), "config", "--unset", c.key});
  }
  EXPECT_FALSE(fs::exists(marker_));
}

}  // namespace
}  // namespace quorvane::agent

#include "agent/isolation/publish_scan.hpp"

#include <gtest/gtest.h>

#include "agent/isolation/git.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

// write_file, with any missing parent directories.
void put(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, content);
}

using testing::TempDir;

// git in a project as the agent runs it: its repository beside the project.
std::string project_git(const std::filesystem::path& project, std::vector<std::string> args) {
  std::filesystem::create_directories(repository_of(project).parent_path());
  args.insert(args.begin(), {"--git-dir=" + repository_of(project).string(), "--work-tree=" + project.string()});
  return testing::git(project, std::move(args));
}

class ProjectScan : public ::testing::Test {
 protected:
  ProjectScan() { std::filesystem::create_directories(dir_); }
  testing::GitTestEnv git_env_;
  TempDir base_;
  std::filesystem::path dir_ = base_ / "project";
};

TEST_F(ProjectScan, ScansWhatGitWouldCommitAndSkipsIgnoredFiles) {
  const std::string secret = "project-secret-value-77";
  put(dir_ / "README.md", "# Demo\n");
  put(dir_ / ".gitignore", "node_modules/\n*.log\n");
  put(dir_ / "node_modules" / "pkg" / "index.js", secret);  // ignored: never published
  put(dir_ / "debug.log", secret);
  project_git(dir_, {"init", "-q", "-b", "main"});
  EXPECT_EQ(scan_for_secrets(dir_, {secret}), std::nullopt);

  put(dir_ / "src" / "config.py", "KEY = '" + secret + "'\n");
  const auto finding = scan_for_secrets(dir_, {secret});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->file, "src/config.py");
  EXPECT_EQ(finding_text(*finding), "Secret found in src/config.py (a configured secret value): nothing was published");
  EXPECT_EQ(finding_text(*finding).find(secret), std::string::npos);

  // Committed and then ignored still counts: git keeps publishing a tracked file.
  project_git(dir_, {"add", "-A"});
  project_git(dir_, {"commit", "-q", "-m", "c"});
  put(dir_ / ".gitignore", "node_modules/\n*.log\nsrc/\n");
  EXPECT_TRUE(scan_for_secrets(dir_, {secret}));
}

TEST_F(ProjectScan, WithoutARepositoryEveryFileCounts) {
  put(dir_ / ".gitignore", "*.pem\n");
  put(dir_ / "deploy" / "id.pem", "-----BEGIN EC PRIVATE KEY-----\n");
  const auto finding = scan_for_secrets(dir_, {});
  ASSERT_TRUE(finding);
  EXPECT_EQ(finding->file, "deploy/id.pem");
  EXPECT_EQ(finding->kind, "a private key");
}

TEST_F(ProjectScan, CommitScanFailsClosedAndRefusesLargeObjects) {
  put(dir_ / "README.md", "# Demo\n");
  put(dir_ / "data.bin", std::string(3000, 'd'));
  project_git(dir_, {"init", "-q", "-b", "main"});
  const GitSession git(dir_, std::chrono::seconds(60));
  // No commit yet: there is nothing that could be checked, so nothing may go.
  EXPECT_THROW(scan_commit(git, {}), ScanError);
  project_git(dir_, {"add", "-A"});
  project_git(dir_, {"commit", "-q", "-m", "first"});
  EXPECT_EQ(scan_commit(git, {"never-written-value"}), std::nullopt);
  // The commit message goes out too.
  const auto in_message = scan_commit(git, {"first"});
  ASSERT_TRUE(in_message);
  EXPECT_EQ(in_message->file, "the commit");

  PublishLimits limits;
  limits.file_bytes = 2000;
  try {
    scan_commit(git, {}, limits);
    ADD_FAILURE() << "a file above the limit passed";
  } catch (const ScanError& e) {
    EXPECT_STREQ(e.what(), "data.bin is larger than 2000 bytes: nothing was published");
  }
  limits = PublishLimits{};
  limits.total_bytes = 2500;
  EXPECT_THROW(scan_commit(git, {}, limits), ScanError);
  // A repository git cannot read.
  std::filesystem::remove_all(repository_of(dir_) / "objects");
  EXPECT_THROW(scan_commit(git, {}), ScanError);
}

}  // namespace
}  // namespace quorvane::agent

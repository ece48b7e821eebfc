// Removing what a build leaves, whatever it did to the tree.
#include "agent/isolation/git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/as_user.hpp"
#include "support/capture_sink.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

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

}  // namespace
}  // namespace quorvane::agent

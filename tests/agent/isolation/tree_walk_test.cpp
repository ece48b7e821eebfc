// The agent's walks over what a build wrote: no link followed at any step, memory linear in depth, caps.
#include "agent/isolation/tree_walk.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/isolation/build_bound.hpp"
#include "agent/isolation/build_user.hpp"
#include "agent/isolation/git.hpp"
#include "agent/isolation/publish_scan.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

TEST(OpenBeneath, NeverFollowsALinkAtAnyStep) {
  TempDir outside;
  put(outside / "secret.txt", "SECRET");
  TempDir top;
  put(top / "dir" / "plain.txt", "plain");
  fs::create_directory_symlink(outside.path(), top / "linkdir");
  fs::create_symlink(outside / "secret.txt", top / "dir" / "link.txt");
  const UniqueFd dir(::open(top.path().c_str(), O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir.valid());
  struct Case {
    const char* path;
    int flags;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"dir/plain.txt", O_RDONLY, 0},
      {"dir//plain.txt", O_RDONLY, 0},
      {"dir", O_PATH | O_DIRECTORY, 0},
      {"linkdir/secret.txt", O_RDONLY, ELOOP},
      {"linkdir", O_PATH | O_DIRECTORY, ENOTDIR},
      {"dir/link.txt", O_RDONLY, ELOOP},
      {"dir/link.txt", O_PATH, ELOOP},
      {"dir/../dir/plain.txt", O_RDONLY, EXDEV},
      {"../x", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"dir/missing", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    const UniqueFd fd(open_beneath(dir.get(), c.path, c.flags));
    EXPECT_EQ(fd.valid() ? 0 : errno, c.error);
  }
}

TEST(ReadPlainFile, ReadsNothingButAPlainFileBelowTheDirectory) {
  TempDir outside;
  put(outside / "host.json", R"({"scripts": {"test": "x"}})");
  TempDir top;
  put(top / "plain.json", "{}");
  put(top / "big.json", std::string(2000, 'x'));
  fs::create_symlink(outside / "host.json", top / "host-link.json");
  fs::create_symlink("/proc/kmsg", top / "kmsg.json");
  ASSERT_EQ(::mkfifo((top / "fifo.json").c_str(), 0600), 0);
  fs::create_directory(top / "dir.json");
  const UniqueFd dir(::open(top.path().c_str(), O_PATH | O_DIRECTORY));
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"plain.json", "{}"},  {"big.json", std::nullopt},  {"host-link.json", std::nullopt},
      {"kmsg.json", std::nullopt}, {"fifo.json", std::nullopt}, {"dir.json", std::nullopt},
      {"missing.json", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_plain_file(dir.get(), name, 1000), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "it blocked";
  }
}

// `levels` nested directories named `name` below `top`, made through descriptors (no path gets long).
void nest(const fs::path& top, int levels, const std::string& name) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT, 0644);
  ::close(file);
  ::close(fd);
}

// The allocator's bytes in use: the sanitizer's count where it is linked in (freed memory it holds
// back does not count), glibc's otherwise.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// How much the heap in use grows at most while `work` runs, in MiB, sampled every millisecond in a
// child process (exit status: the growth, 255 for a failure or a crash).
int peak_growth_mib(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::size_t before = heap_in_use();
    std::atomic<std::size_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), heap_in_use());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool ok = work();
    done = true;
    sampler.join();
    if (!ok) ::_exit(255);
    ::_exit(static_cast<int>(std::min<std::size_t>((peak - before) >> 20, 254)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// 8,000 levels of 64-character names: a path per level would take gigabytes.
TEST(TreeWalk, EightThousandLevelsTakeMemoryLinearInDepth) {
  TempDir top("quorvane-deep");
  const std::string name(64, 'd');
  nest(top.path(), 8000, name);

  int entries = 0;
  EXPECT_LT(peak_growth_mib([&] {
              walk_tree(top.path(), [&](int, const char*, const struct stat&, const WalkPlace&) {
                ++entries;
                return true;
              }, {.limits = {100000, 1000000}});
              return entries == 8001;
            }),
            32);

  // Every walk over a project stops at its cap with the reason, the tree still as it was.
  const std::string reason = top.path().string() + " is more than 1024 directories deep";
  const std::pair<const char*, std::function<void()>> walks[] = {
      {"hand-over", [&] { hand_over_project(top.path(), ::geteuid(), ::getegid()); }},
      {"hand-back", [&] { settle_project(top.path(), ::geteuid(), ::geteuid(), ::getegid()); }},
      {"disk measure", [&] { measure_places({top.path()}); }},
  };
  for (const auto& [what, walk] : walks) {
    SCOPED_TRACE(what);
    try {
      walk();
      ADD_FAILURE() << "no cap";
    } catch (const WalkLimitError& e) {
      EXPECT_EQ(e.what(), reason);
    }
  }
  try {
    files_to_publish(top.path());
    ADD_FAILURE() << "no cap";
  } catch (const ScanError& e) {
    EXPECT_EQ(std::string(e.what()), reason + ": nothing was published");
  }

  // Removal has no cap: the tree goes whatever its depth.
  EXPECT_LT(peak_growth_mib([&] { return !remove_tree(top / name); }), 32);
  EXPECT_FALSE(fs::exists(top / name));
}

TEST(TreeWalk, EntriesHaveACap) {
  TempDir top;
  for (int i = 0; i < 50; ++i) put(top / ("f" + std::to_string(i)), "");
  try {
    walk_tree(top.path(), [](int, const char*, const struct stat&, const WalkPlace&) { return true; },
              {.limits = {10, 20}});
    ADD_FAILURE() << "no cap";
  } catch (const WalkLimitError& e) {
    EXPECT_EQ(e.what(), top.path().string() + " holds more than 20 files and directories");
  }
}

// The hand-back changes owner and mode on the entry it opened: a link in a file's place is never
// followed to a host file.
TEST(TreeWalk, HandBackChangesTheEntryItselfNeverALinksTarget) {
  TempDir outside;
  put(outside / "sentinel", "SENTINEL");
  fs::permissions(outside / "sentinel", fs::perms::owner_read | fs::perms::owner_write);
  TempDir project;
  put(project / "tool", "#!/bin/sh\n");
  fs::permissions(project / "tool", static_cast<fs::perms>(06755));
  put(project / "sub" / "locked" / "f", "x");
  fs::permissions(project / "sub" / "locked", fs::perms::none);
  fs::create_symlink(outside / "sentinel", project / "sub" / "link");
  const Settled settled = settle_project(project.path(), ::geteuid(), ::geteuid(), ::getegid());
  EXPECT_EQ(settled.stripped, 1);
  EXPECT_EQ(fs::status(project / "tool").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(project / "sub" / "locked").permissions() & fs::perms::owner_all, fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(outside / "sentinel").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(outside / "sentinel"), "SENTINEL");
}

}  // namespace
}  // namespace quorvane::agent

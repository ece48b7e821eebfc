// save_state under the faults an unattended service meets: killed at any moment, a full disk, a
// read-only directory. state.json must always hold either the old or the new record, whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "agent/home/skills.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A record with `skills` completed skills, large enough that writing it takes a while.
BuildState state_with(int skills, const std::string& tag) {
  BuildState state = fresh_state();
  for (int i = 0; i < skills; ++i) state["completed"].push_back(tag + "-skill-" + std::to_string(i));
  state["in_progress"] = tag;
  return state;
}

// A small tmpfs mounted over a fresh directory; mounting needs root, which the test suite has.
class Mounted {
 public:
  Mounted(const fs::path& where, const char* options) : where_(where) {
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options) != 0)
      error_ = std::string("cannot mount a tmpfs at ") + where.string() + ": " + std::strerror(errno);
  }
  ~Mounted() {
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  void make_read_only() {
    ASSERT_EQ(::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  }

 private:
  fs::path where_;
  std::string error_;
};

TEST(StateCrashTest, KilledAtRandomPointsLeavesOldOrNewNeverTorn) {
  TempDir dir("quorvane-crash");
  // On tmpfs: a kill tests the rename, not the disk, and a thousand saves then take seconds, not minutes.
  Mounted disk(dir / "disk", "size=16m,mode=0755");
  ASSERT_EQ(disk.error(), "") << "this test needs root to mount a file system; it must not be skipped";
  const auto file = dir / "disk" / "state.json";
  const BuildState old_state = state_with(1500, "old");
  const BuildState new_state = state_with(1700, "new");
  const std::string old_text = json::dump_indented(old_state);
  const std::string new_text = json::dump_indented(new_state);
  save_state(old_state, file);

  // How long one save takes here, so that the kills spread over whole saves.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) save_state(old_state, file);
  const auto per_save = (std::chrono::steady_clock::now() - t0) / 10;
  const auto max_delay = std::chrono::duration_cast<std::chrono::microseconds>(per_save * 3) +
                         std::chrono::microseconds(200);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay(0, max_delay.count());
  int saw_old = 0, saw_new = 0;
  constexpr int kKills = 1000;
  for (int kill_no = 0; kill_no < kKills; ++kill_no) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
      ::close(ready[0]);
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(3);
      // Alternate between the records forever, until killed.
      for (bool flip = true;; flip = !flip) {
        try {
          save_state(flip ? new_state : old_state, file);
        } catch (...) {
          ::_exit(2);
        }
      }
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver ended on its own: " << status;

    ASSERT_TRUE(fs::exists(file)) << "state.json missing after kill " << kill_no;
    const std::string now = read_file(file);
    if (now == old_text) {
      ++saw_old;
    } else if (now == new_text) {
      ++saw_new;
    } else {
      FAIL() << "state.json torn after kill " << kill_no << ": " << now.size() << " bytes";
    }
    EXPECT_EQ(load_state(file), now == old_text ? old_state : new_state);
  }
  // The kills landed at different points of the save loop, not all before or after it.
  EXPECT_GT(saw_old, 0);
  EXPECT_GT(saw_new, 0);
  RecordProperty("kills", kKills);
  std::printf("kills survived: %d (old %d, new %d)\n", kKills, saw_old, saw_new);
}

TEST(StateCrashTest, FullDiskKeepsTheOldFileAndSaysWhy) {
  TempDir dir("quorvane-full");
  Mounted disk(dir / "disk", "size=64k,mode=0755");
  ASSERT_EQ(disk.error(), "") << "this test needs root to mount a small file system; it must not be skipped";
  const auto file = dir / "disk" / "state.json";
  const BuildState old_state = state_with(10, "old");
  save_state(old_state, file);

  const BuildState too_big = state_with(20000, "new");  // far beyond 64 KiB
  try {
    save_state(too_big, file);
    FAIL() << "saving onto a full disk reported success";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), json::dump_indented(old_state));
  EXPECT_EQ(load_state(file), old_state);
  // Nothing left behind that would keep the disk full.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "disk")) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"state.json"});
  // Once there is room again, saving works.
  save_state(state_with(12, "new"), file);
  EXPECT_EQ(load_state(file), state_with(12, "new"));
}

TEST(StateCrashTest, ReadOnlyDirectoryKeepsTheOldFileAndSaysWhy) {
  TempDir dir("quorvane-ro");
  Mounted disk(dir / "disk", "size=1m,mode=0755");
  ASSERT_EQ(disk.error(), "") << "this test needs root to mount a file system; it must not be skipped";
  const auto file = dir / "disk" / "state.json";
  const BuildState old_state = state_with(10, "old");
  save_state(old_state, file);
  disk.make_read_only();

  try {
    save_state(state_with(11, "new"), file);
    FAIL() << "saving into a read-only directory reported success";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(std::strerror(EROFS)), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("state.json"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), json::dump_indented(old_state));
  EXPECT_EQ(load_state(file), old_state);
}

}  // namespace
}  // namespace quorvane::agent

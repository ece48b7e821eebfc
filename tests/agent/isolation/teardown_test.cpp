// The end of a sandboxed run under the real bubblewrap: no process of the build outlives it (a time-out
// included), a build past its disk bound is stopped with the reason, and of /etc it sees the allow-list.
#include "agent/isolation/teardown.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "agent/isolation/coding_tool.hpp"
#include "agent/isolation/git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedEnv;

// A directory below the build tree (not /tmp, which the sandbox replaces), removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the six X in place, so the pattern must be a writable string, and it is the
    // real name only after the call succeeds.
    std::string pattern = std::string(QUORVANE_TEST_SCRATCH) + "/teardown-XXXXXX";
    fs::create_directories(QUORVANE_TEST_SCRATCH);
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // mkdtemp creates the directory as 0700. Mode 0711 lets a process under another user pass
    // through to the project by name, still without listing the directory.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~ScratchDir() { remove_tree(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Members are initialised in declaration order, so scratch_ must stay first: agent_, project_ and
// home_ are all built from its path. It is then also destroyed last, after the environment
// objects.
class Teardown : public ::testing::Test {
 protected:
  Teardown() { fs::create_directories(project_); }
  CodingToolSetup tool() const { return plan_coding_tool({agent_}, agent_ / "sandbox-runs", "bwrap"); }

  ScratchDir scratch_;
  fs::path agent_ = scratch_.path() / "agent";
  fs::path project_ = agent_ / "projects" / "demo-skill";
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv home_{"HOME", (scratch_.path() / "home").string()};
};

TEST(SandboxInfo, ParsesWhatBwrapReports) {
  const auto init = parse_sandbox_info(R"({
    "child-pid": 4242,
    "cgroup-namespace": 4026531835,
    "pid-namespace": 4026532999
})");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->pid, 4242);
  // The namespace number is past the signed 32-bit limit of 2147483647, so a parser that narrowed
  // it to int would fail here.
  EXPECT_EQ(init->pid_namespace, 4026532999ULL);
  // A pid without its namespace number yields no result, and neither does the cut-off JSON below,
  // which must not throw either.
  EXPECT_FALSE(parse_sandbox_info(R"({"child-pid": 1})"));
  EXPECT_FALSE(parse_sandbox_info("{"));
}

TEST(DiskBoundSetting, WholeMegabytesAboveZeroOrTheDefault) {
  struct Case {
    const char* setting;
    std::uint64_t megabytes;
    bool error;
  };
  // An empty setting means the default without a complaint; a bad one gives the same 4096 but
  // fills the error. The last case is a whole number, yet times 2^20 it is about 1.05e20 bytes,
  // past the 1.8e19 that 64 bits hold.
  const Case cases[] = {{"", 4096, false}, {"64", 64, false}, {"0", 4096, true}, {"-1", 4096, true},
                        {"1.5", 4096, true}, {"lots", 4096, true}, {"99999999999999", 4096, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::string error;
    EXPECT_EQ(disk_bound(c.setting, &error).megabytes(), c.megabytes);
    EXPECT_EQ(!error.empty(), c.error) << error;
  }
}

// A process the build leaves behind, ignoring every polite signal, that counts in a file of the project.
constexpr const char* kLeftBehind =
    "( trap '' TERM HUP INT; i=0; while :; do i=$((i+1)); echo $i >beat.txt; sleep 0.01; done ) "
    "</dev/null >/dev/null 2>&1 &\n"
    "while [ ! -s beat.txt ]; do sleep 0.01; done\n";

TEST_F(Teardown, NoProcessOfTheBuildOutlivesItsRun) {
  struct Case {
    const char* name;
    std::string script;
    bool times_out;
  };
  const Case cases[] = {
      {"the command exits", std::string(kLeftBehind) + "exit 0", false},
      {"the command times out", std::string(kLeftBehind) + "sleep 100", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Two seconds is ample for the script that exits and far short of the other's 100-second
      // sleep, so the same limit drives both endings.
      run_sandboxed(tool(), project_, {"/bin/sh", "-c", c.script}, 2s);
      // Reached when no time-out was thrown, so it fails the case that should have timed out; the
      // handler checks the reverse.
      EXPECT_FALSE(c.times_out);
    } catch (const process::TimeoutError&) {
      EXPECT_TRUE(c.times_out);
    }
    // Whatever the host does next, nothing of the build writes any more.
    const std::string beat = read_file(project_ / "beat.txt");
    // Without this, two reads of an empty or unwritten file would compare equal below and prove
    // nothing.
    EXPECT_FALSE(beat.empty());
    // The loop counts about every 10 ms, so a survivor would have some thirty chances to change
    // the file in this time.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(read_file(project_ / "beat.txt"), beat) << "a process of the build still runs";
  }
}

TEST_F(Teardown, ABuildPastItsDiskBoundIsStoppedWithTheReason) {
  struct Case {
    const char* name;
    DiskBound bound;
    const char* script;
    std::string reason;
  };
  // A bound is bytes, then files. 8 << 20 is 8388608 bytes: 20000000 is past it and 1000000 is
  // within. In the files case the 1000 files are empty, so the count of 300 is what trips, not the
  // bytes. The long sleeps keep a build alive after writing, so that its end has to come from the
  // bound.
  const Case cases[] = {
      {"bytes in the project", {8 << 20, 1000}, "head -c 20000000 /dev/zero >fill.bin; sleep 60",
       "The build wrote more than 8 MB (build_disk_max_mb): it was stopped"},
      {"bytes in its /tmp", {8 << 20, 1000}, "head -c 20000000 /dev/zero >/tmp/fill.bin; sleep 60",
       "The build wrote more than 8 MB (build_disk_max_mb): it was stopped"},
      {"files", {8 << 20, 300}, "mkdir many && cd many && i=0; while [ $i -lt 1000 ]; do : >f$i; i=$((i+1)); done; sleep 60",
       "The build wrote more than 300 files: it was stopped"},
      {"within the bound", {8 << 20, 300}, "head -c 1000000 /dev/zero >small.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodingToolSetup setup = tool();
    setup.disk = c.bound;
    const auto started = std::chrono::steady_clock::now();
    std::string reason;
    try {
      // Only BuildLimitError is caught: a build that slept on to the 30-second limit would raise a
      // time-out instead and fail the test.
      run_sandboxed(setup, project_, {"/bin/sh", "-c", c.script}, 30s);
    } catch (const BuildLimitError& e) {
      reason = e.what();
    }
    EXPECT_EQ(reason, c.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "it was not stopped";
    // The next case must start from an empty project, or the 20 MB left by the first would count
    // against the smaller ones.
    remove_tree(project_);
    fs::create_directories(project_);
  }
}

TEST_F(Teardown, OfEtcOnlyTheAllowListIsVisible) {
  const std::set<std::string> allowed = {
      "ssl",         "ca-certificates", "ca-certificates.conf", "pki",          "passwd",     "group",
      "nsswitch.conf", "hosts",         "resolv.conf",          "host.conf",    "gai.conf",   "ld.so.cache",
      "ld.so.conf",  "ld.so.conf.d",    "localtime",            "timezone",     "alternatives", "mime.types",
      "services",    "protocols"};
  // With -A hidden names are listed too, while . and .. are left out, as they are not on the
  // allow-list.
  const auto result = run_sandboxed(tool(), project_, {"/bin/sh", "-c", "ls -A /etc"}, 30s);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::set<std::string> seen;
  std::istringstream names(result.out);
  for (std::string name; std::getline(names, name);) seen.insert(name);
  for (const auto& name : seen) EXPECT_TRUE(allowed.count(name)) << name << " is visible";
  // An empty listing would pass the loop above, so one name that must be there is checked as well.
  EXPECT_TRUE(seen.count("passwd"));
  // The host's /etc holds more, none of it there.
  int hidden = 0;
  for (const auto& entry : fs::directory_iterator("/etc"))
    if (!allowed.count(entry.path().filename().string())) ++hidden;
  // On a host whose own /etc had nothing beyond the allow-list, the check on visible names could
  // not tell a filtered view from the full one.
  EXPECT_GT(hidden, 0);
}

}  // namespace
}  // namespace quorvane::agent

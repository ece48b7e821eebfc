/*
 * Runs real programs, mostly small /bin/sh scripts, through run() and checks exit codes, captured
 * output, start failures, the child's environment and the ways a wait can end. Scripts that leave
 * background processes write the pid to a file, so that the test can look the process up in /proc
 * and kill it where needed. The cancel check and the interrupt hook are set apart from a run's
 * options, so the tests that use them clear them again with nullptr.
 */
#include "quorvane/process/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::process {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

Result sh(const std::string& script, Options options = {}) {
  return run({"/bin/sh", "-c", script}, options);
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // Without a stat file the process is gone and already reaped.
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or ")", so the search runs
  // from the right. In "42 (a) b) S 1" the state letter S is two characters after the last ")".
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z' &&
         line[paren + 2] != 'X';
}

pid_t read_pid(const std::filesystem::path& file) {
  return static_cast<pid_t>(std::stol(testing::read_file(file)));
}

// Waits (bounded) for a killed process to disappear; SIGKILL delivery is not instantaneous.
bool gone_soon(pid_t pid) {
  // At most 500 sleeps of 10 ms, so about five seconds before giving up.
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(ProcessRun, ReportsStatusAndBothStreams) {
  struct Case {
    const char* name;
    std::string script;
    int exit_code;
    std::string out;
    std::string err;
  };
  // In the signal case $$ is the shell itself, so SIGTERM ends it after its partial output. In the
  // UTF-8 case \377 and \303 each become U+FFFD; the "(" after \303 is no continuation byte and is
  // kept, and the last three bytes are a valid euro sign.
  const Case cases[] = {
      {"exit 0, no output", "exit 0", 0, "", ""},
      {"both streams kept apart", "printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"signal gives its negative number", "printf partial; kill -TERM $$", -SIGTERM, "partial", ""},
      {"CR LF and lone CR become LF", "printf 'a\\r\\nb\\rc\\n' ; printf 'x\\r\\n' >&2", 0, "a\nb\nc\n", "x\n"},
      {"malformed UTF-8 is replaced", "printf 'ok \\377\\303(\\342\\202\\254'", 0,
       "ok \xEF\xBF\xBD\xEF\xBF\xBD(\xE2\x82\xAC", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = sh(c.script);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(ProcessRun, FloodOnBothPipesDoesNotDeadlock) {
  // Standard error fills first: a reader that waited for standard output to end would hang.
  Options whole;
  // Has to exceed the larger stream, 3,000,000 bytes. The default limit would keep only the tail,
  // and the full comparisons below would fail.
  whole.capture_limit = 4'000'000;
  const Result result =
      sh("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2000000 /dev/zero | tr '\\0' o", whole);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, std::string(3000000, 'e'));
  EXPECT_EQ(result.out, std::string(2000000, 'o'));
}

TEST(ProcessRun, KeepsOnlyTheTailOfEachStream) {
  std::string counted;  // what the counting script below writes
  // Five digits for each of 3000 numbers make 15,000 bytes. With a limit of 1000 the expected tail
  // is the last 200 numbers, 02801 to 03000.
  for (int i = 1; i <= 3000; ++i) counted += fmt::format("{:05}", i);
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    std::string out;
    std::string err;
  };
  // In the first cut case x and two euro signs make 7 bytes; the last 5 begin with two leftover
  // bytes of the first euro, which are dropped, so one euro remains. In the second, the last 4 of
  // 6 bytes begin exactly at the euro. The third fits its limit, so its stray byte is replaced
  // like other malformed input and not dropped.
  const Case cases[] = {
      {"default limit: the last MiB of each stream",
       "head -c 3000000 /dev/zero | tr '\\0' e >&2; printf E >&2; head -c 2000000 /dev/zero | tr '\\0' o; printf O",
       Options{}.capture_limit, std::string((1 << 20) - 1, 'o') + "O", std::string((1 << 20) - 1, 'e') + "E"},
      {"many small writes wrap the ring in order",
       "i=1; while [ $i -le 3000 ]; do printf '%05d' $i; i=$((i+1)); done", 1000, counted.substr(counted.size() - 1000), ""},
      {"a cut inside a code point drops its remaining bytes", "printf 'x\\342\\202\\254\\342\\202\\254'", 5, euro, ""},
      {"a cut at a code point's start keeps it whole", "printf 'ab\\342\\202\\254c'", 4, euro + "c", ""},
      {"uncut output keeps even a stray continuation byte", "printf '\\200abc'", 4, "\xEF\xBF\xBD" "abc", ""},
      {"a limit of nothing keeps nothing", "printf abc; printf def >&2", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.capture_limit = c.limit;
    const Result result = sh(c.script, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out.size(), c.out.size());
    // Comparing inside EXPECT_TRUE keeps a failure message to 200 bytes, where EXPECT_EQ would
    // print strings of up to a MiB.
    EXPECT_TRUE(result.out == c.out) << result.out.substr(0, 200);
    EXPECT_EQ(result.err.size(), c.err.size());
    EXPECT_TRUE(result.err == c.err) << result.err.substr(0, 200);
  }
}

// A descriptor the test opens without close-on-exec, the way a library might, at a low and a high number.
class LeakyDescriptors {
 public:
  LeakyDescriptors() {
    low_ = ::open("/dev/null", O_RDONLY);
    // F_DUPFD returns the lowest free descriptor at or above 200, and the copy doesn't have
    // close-on-exec set.
    high_ = ::fcntl(low_, F_DUPFD, 200);
  }
  ~LeakyDescriptors() {
    ::close(low_);
    ::close(high_);
  }
  // Also false when opening or duplicating failed, since both calls then give -1. A low descriptor
  // of 2 or less would hide among the standard ones.
  bool ok() const { return low_ > 2 && high_ >= 200; }

 private:
  int low_ = -1;
  int high_ = -1;
};

TEST(ProcessRun, ChildSeesOnlyTheStandardDescriptors) {
  LeakyDescriptors leaky;
  ASSERT_TRUE(leaky.ok());
  // The shell lists its own table (ls would see its directory handle in /proc/self/fd).
  const Result result = sh("ls /proc/$$/fd; exit 0");
  EXPECT_EQ(result.exit_code, 0);
  // The exit after ls matters: some shells replace themselves with their last command, and $$
  // would then name ls, with its directory handle as a fourth entry.
  EXPECT_EQ(result.out, "0\n1\n2\n");
}

TEST(ProcessRun, StartFailuresAreTyped) {
  TempDir dir;
  testing::write_file(dir / "plain-file", "x");
  testing::write_file(dir / "not-executable", "#!/bin/sh\necho hi\n");
  enum class Kind { not_found, start_error };
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Options options;
    Kind kind;
  };
  Options narrowed;
  // PATH holds only the temporary directory, so the lookup meets the file without execute
  // permission and nothing else. A program found but not runnable is a StartError, not a
  // ProgramNotFound.
  narrowed.env = {{"PATH", dir.path().string()}};
  Options missing_cwd;
  missing_cwd.cwd = dir / "missing";
  Options file_cwd;
  file_cwd.cwd = dir / "plain-file";
  const Case cases[] = {
      {"not on PATH", {"quorvane-no-such-program"}, {}, Kind::not_found},
      {"absolute path missing", {(dir / "nothing-here").string()}, {}, Kind::not_found},
      {"empty program", {""}, {}, Kind::not_found},
      {"working directory missing", {"/bin/true"}, missing_cwd, Kind::start_error},
      {"working directory is a file", {"/bin/true"}, file_cwd, Kind::start_error},
      {"not executable on PATH", {"not-executable"}, narrowed, Kind::start_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      run(c.argv, c.options);
      ADD_FAILURE() << "no error";
    } catch (const ProgramNotFound& e) {
      EXPECT_EQ(c.kind, Kind::not_found) << e.what();
    } catch (const StartError& e) {
      EXPECT_EQ(c.kind, Kind::start_error) << e.what();
    }
  }
}

TEST(ProcessRun, UsesWorkingDirectoryPathAndEnvironmentOverrides) {
  TempDir dir;
  TempDir bin;
  testing::write_file(bin / "hello", "#!/bin/sh\nprintf '%s|%s|%s|%s' \"$(pwd)\" \"$QV_A\" \"$QV_B\" \"$1\"\n");
  std::filesystem::permissions(bin / "hello", std::filesystem::perms::owner_all);
  ScopedEnv a("QV_A", "outer");
  ScopedEnv b("QV_B", "kept");
  Options options;
  options.cwd = dir.path();
  // The child's PATH finds the program; an override replaces an inherited value.
  options.env = {{"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"QV_A", "inner"}};
  const Result result = run({"hello", "one arg; $(not expanded)"}, options);
  EXPECT_EQ(result.exit_code, 0);
  // canonical() resolves symbolic links in the temporary path, to match what the script's pwd
  // prints. The "$(...)" arrives literally because arguments go to the program without passing
  // through a shell.
  EXPECT_EQ(result.out, std::filesystem::canonical(dir.path()).string() + "|inner|kept|one arg; $(not expanded)");
}

TEST(ProcessRun, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  TempDir bin;
  // "${QV_B-unset}" prints "unset" only when the variable doesn't exist, so an empty value would
  // be told apart. The script needs nothing but printf, a shell builtin, and so runs with a PATH
  // that holds only its own directory.
  testing::write_file(bin / "show", "#!/bin/sh\nprintf '%s|%s|%s' \"${QV_A-unset}\" \"${QV_B-unset}\" \"$PATH\"\n");
  std::filesystem::permissions(bin / "show", std::filesystem::perms::owner_all);
  ScopedEnv a("QV_A", "outer");
  ScopedEnv b("QV_B", "inherited");
  Options options;
  options.clear_env = true;
  options.env = {{"PATH", bin.path().string()}, {"QV_A", "given"}};
  const Result result = run({"show"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "given|unset|" + bin.path().string());
}

TEST(ProcessRun, ChildLeadsItsOwnProcessGroup) {
  // Field 5 of the stat line is the process group. Splitting at spaces works here because the
  // shell's name contains none.
  const Result result = sh("echo $$ $(cut -d' ' -f5 /proc/$$/stat)");
  std::istringstream fields(result.out);
  long pid = 0, pgid = 0;
  fields >> pid >> pgid;
  EXPECT_EQ(pid, pgid);
  // Were the child in the test's own group, killing the group on a time-out would take the test
  // down too.
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
}

TEST(ProcessRun, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  const auto pidfile = dir / "grandchild";
  Options options;
  // Long enough for the shell to write the pid file before it is killed; read_pid below depends on
  // that.
  options.timeout = 300ms;
  // The grandchild holds both pipes open: only killing the group ends the wait.
  EXPECT_THROW(sh("sleep 30 & echo $! > '" + pidfile.string() + "'; printf lost; sleep 30", options),
               TimeoutError);
  const pid_t grandchild = read_pid(pidfile);
  EXPECT_TRUE(gone_soon(grandchild));
}

// Another thread decides the child's work is void (a lost lease): the whole group goes at once.
TEST(ProcessRun, CancelCheckKillsTheWholeGroup) {
  TempDir dir;
  const auto pidfile = dir / "grandchild";
  std::atomic<bool> cancel{false};
  set_cancel_check([&] { return cancel.load(); });
  // Cancels only once the pid file exists. The script writes a temporary file and renames it, so
  // the file never appears under its final name without the pid in it.
  std::thread canceller([&] {
    while (!std::filesystem::exists(pidfile)) std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  EXPECT_THROW(sh("sleep 30 & echo $! > '" + pidfile.string() + ".tmp'; mv '" + pidfile.string() + ".tmp' '" +
                  pidfile.string() + "'; sleep 30"),
               Cancelled);
  canceller.join();
  EXPECT_TRUE(gone_soon(read_pid(pidfile)));
  // With the check answering false, children run to their end.
  cancel = false;
  // The check is still installed: it applies to later runs too, until it is replaced or cleared.
  EXPECT_EQ(sh("printf done").out, "done");
  // The check refers to this test's local flag, so it must be gone before the function returns.
  set_cancel_check(nullptr);
}

TEST(ProcessRun, TimeoutErrorNamesProgramAndLimit) {
  Options options;
  options.timeout = 200ms;
  try {
    sh("sleep 30", options);
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "/bin/sh timed out after 0.2 seconds");
  }
}

TEST(ProcessRun, ExitWithGrandchildHoldingPipesEndsAfterGrace) {
  TempDir dir;
  const auto pidfile = dir / "grandchild";
  Options options;
  // The background sleep inherits both pipes and keeps them open after the shell exits, so end of
  // file can't end the wait. The grace period does, after 100 ms.
  options.exit_grace = 100ms;
  const Result result = sh("sleep 30 & echo $! > '" + pidfile.string() + "'; printf done; exit 4", options);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "done");
  // Left running: only a time-out kills what the child started.
  const pid_t grandchild = read_pid(pidfile);
  EXPECT_TRUE(alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessRun, OutputOfGrandchildrenWithinGraceIsKept) {
  Options options;
  // Only an upper bound: the pipes close once the background writer ends, after about 0.2 seconds,
  // and the run is over then.
  options.exit_grace = 20s;
  const Result result = sh("(sleep 0.2; printf late) & printf early", options);
  EXPECT_EQ(result.out, "earlylate");
}

TEST(ProcessRun, ProcessesThatLeftTheGroupCannotKeepTheRunGoing) {
  TempDir dir;
  const auto pidfile = dir / "escaped";
  struct Case {
    const char* name;
    std::string escaped;  // run through setsid, so it leaves the child's process group
    bool output_kept;     // an endless writer may push the child's own output out of the kept tail
  };
  const Case cases[] = {
      {"silent holder of the pipes", "sleep 30", true},
      {"endless writer", "yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    // Twice the 60 seconds allowed below, so a run that waited out its grace period would fail the
    // test.
    options.exit_grace = 120s;
    const auto start = std::chrono::steady_clock::now();
    const Result result =
        sh("setsid " + c.escaped + " & echo $! > '" + pidfile.string() + "'; printf quick", options);
    // Ended because the group was gone, long before the grace period.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(result.exit_code, 0);
    if (c.output_kept) {
      EXPECT_NE(result.out.find("quick"), std::string::npos);
    }
    EXPECT_LE(result.out.size(), Options{}.capture_limit);
    ::kill(read_pid(pidfile), SIGKILL);
  }
}

std::atomic<int> g_signals{0};
// The handler has to exist because the default action of SIGUSR1 would end the test process.
extern "C" void count_signal(int) { g_signals.fetch_add(1); }

TEST(ProcessRun, SignalsDuringTheWaitCallTheHookAndLeaveTheChildRunning) {
  TempDir dir;
  const auto flag = dir / "hook-ran";
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = count_signal;
  sigemptyset(&sa.sa_mask);
  // A blocking call hit by the signal then returns early with EINTR, which is the situation the
  // wait has to cope with.
  sa.sa_flags = 0;  // no SA_RESTART, as the agent's stop handler
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  std::atomic<int> hooks{0};
  set_interrupt_hook([&] {
    // The hook may run many times while signals keep coming. fetch_add returns 0 only for the
    // first call, so the flag file is written once.
    if (hooks.fetch_add(1) == 0) testing::write_file(flag, "");
  });
  std::atomic<bool> stop{false};
  // Signals are aimed at the thread that waits in run(); one sent to the whole process could be
  // delivered to the sender thread instead.
  const pthread_t waiter = ::pthread_self();
  std::thread sender([&] {
    while (!stop) {
      ::pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(5ms);
    }
  });
  // The child can only finish after the hook has run.
  const std::string script = "while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; printf finished";
  Result result;
  EXPECT_NO_THROW(result = sh(script));
  // The sender must be stopped and joined before the old handler is restored, or a late SIGUSR1
  // could meet the default action.
  stop = true;
  sender.join();
  set_interrupt_hook(nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GT(hooks.load(), 0);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "finished");
}

}  // namespace
}  // namespace quorvane::process

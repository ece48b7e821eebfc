/*
 * Runs the whole service loop in-process against services that write down each request, then
 * compares the order of those requests, the log and the exit code. A test writes the skill file,
 * sets the actions for a pass or a build, and runs the loop until something clears the run flag or
 * the start fails. The actions share the flag and the build state with the loop, so a test that
 * expects a normal end must clear the flag from one of them or raise a signal. Waits are scaled,
 * so the hour's sleep can be part of a test.
 */
#include "agent/loop/service.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <optional>
#include <stdexcept>

#include "agent/costs/clock.hpp"
#include "agent/loop/signals.hpp"
#include "quorvane/async/sleep.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;
using testing::ScopedCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Records what the loop asks for; the build and the instruction pass run test-given actions.
class RecordingServices : public LoopServices {
 public:
  // Kept in call order, since several tests compare the whole list; a new entry in an override
  // changes what they expect.
  std::vector<std::string> calls;
  std::function<bool(const std::string&, BuildState&)> on_build = [](const std::string&, BuildState&) { return true; };
  std::function<void()> on_instructions = [] {};
  std::function<std::optional<BuildPause>()> on_pause = [] { return std::optional<BuildPause>(); };

  net::awaitable<void> start_link() override { calls.push_back("start_link"); co_return; }
  net::awaitable<void> stop_link() override { calls.push_back("stop_link"); co_return; }
  net::awaitable<void> send_status(std::string status, std::string task, Json detail) override {
    // Empty parts are dropped, so the plain idle status reads "status idle" while a build reads
    // "status busy portfolio_build" followed by its JSON.
    calls.push_back("status " + status + (task.empty() ? "" : " " + task) + (detail.empty() ? "" : " " + detail.dump()));
    co_return;
  }
  // Not recorded, so the exact lists do not depend on how many heartbeats fit into a run.
  net::awaitable<void> send_heartbeat() override { co_return; }
  void create_clients(const std::string& key) override { calls.push_back("clients " + key); }
  net::awaitable<void> handle_instructions() override {
    // Recorded before the action runs, so a pass whose action throws still shows in the list;
    // build does the same.
    calls.push_back("instructions");
    on_instructions();
    co_return;
  }
  std::optional<BuildPause> build_pause() override { return on_pause(); }
  net::awaitable<bool> build(const std::string& skill, BuildState& state) override {
    calls.push_back("build " + skill);
    co_return on_build(skill, state);
  }
};

class ServiceLoop : public ::testing::Test {
 protected:
  ServiceLoop() {
    // The scale multiplies waits: 30 s becomes 30 ms and the hour 3.6 s, well inside the 20-second
    // deadline of a run. It outlives the fixture object, so the destructor has to put 1.0 back for
    // later tests.
    async::set_time_scale(0.001);
    std::filesystem::create_directories(dir.path() / "agent");
    paths = Paths::from_base_dir(dir.path() / "agent");
  }
  ~ServiceLoop() override { async::set_time_scale(1.0); }

  int run_loop() { return testing::run(io, run_service(services, paths, flag), std::chrono::seconds(20)); }

  TempDir dir;
  Paths paths;
  // The value comes back in the recorded call "clients model-key", which shows that the loop
  // passed on the key from the environment.
  ScopedEnv key{"ANTHROPIC_API_KEY", "model-key"};
  net::io_context io;
  RecordingServices services;
  RunFlag flag;
  ScopedCapture capture{log::Level::info};
};

// A pause says why once, in the log and in the service status, and the line its services chose when it
// ends; instructions still run meanwhile.
TEST_F(ServiceLoop, APauseIsAnnouncedOnceAndItsEndLogged) {
  testing::write_file(paths.skill_file, "1. Go\n");
  const auto socket_path = dir.path() / "notify.sock";
  // Non-blocking, so that reading the queued datagrams below ends with an error once none is left
  // instead of hanging.
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Has to be set before the loop runs, as this variable names the socket that service status
  // messages go to.
  ScopedEnv notify_socket("NOTIFY_SOCKET", socket_path.string());

  int asked = 0;
  services.on_pause = [&]() -> std::optional<BuildPause> {
    // Passes 1 to 3 are paused and the fourth is free to build, which ends the loop. That makes
    // four instruction passes but a single warning.
    if (++asked > 3) return std::nullopt;
    return BuildPause{utc_now(), "Builds paused: the API said no", "paused: model API unavailable", "API: builds again"};
  };
  services.on_build = [&](const std::string& skill, BuildState& state) {
    record_outcome(state, skill, true);
    flag.clear();
    return true;
  };
  EXPECT_EQ(run_loop(), 0);
  EXPECT_EQ(capture->messages("portfolio-agent", log::Level::warning),
            std::vector<std::string>{"Builds paused: the API said no"});
  EXPECT_TRUE(capture->contains("API: builds again"));
  EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "instructions"), 4);
  std::string notified;
  char buffer[512];
  // One recv returns one datagram, and the added newline marks its end. The search below can then
  // require the status text to be complete, even where it was the last line of its message.
  for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) notified.append(buffer, static_cast<std::size_t>(n)) += '\n';
  ::close(sock);
  EXPECT_NE(notified.find("STATUS=paused: model API unavailable\n"), std::string::npos) << notified;
}

TEST_F(ServiceLoop, AnErrorEscapingAPassIsLoggedAndTheLoopGoesOn) {
  testing::write_file(paths.skill_file, "1. Go\n");
  int builds = 0;
  services.on_build = [&](const std::string& skill, BuildState& state) {
    // Leaves the state as an interrupted build would: the skill is marked in progress and no
    // outcome is recorded when the error is thrown.
    state["in_progress"] = skill;
    if (++builds == 1) throw std::runtime_error("backend update failed");
    record_outcome(state, skill, true);
    flag.clear();
    return true;
  };
  EXPECT_EQ(run_loop(), 0);
  EXPECT_EQ(builds, 2);  // the same skill again on the next pass
  const auto records = capture->records();
  const auto failed = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message == "Service loop pass failed: backend update failed";
  });
  // Asserted rather than expected, because the lines below dereference the iterator.
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->level, log::Level::error);
  EXPECT_TRUE(failed->error.has_value());  // carries the error, so telemetry gets an event
  EXPECT_TRUE(capture->contains("Waiting 30s before next build..."));
  EXPECT_EQ(services.calls.back(), "stop_link");
}

TEST_F(ServiceLoop, AfterAnEscapedErrorTheLinkIsToldIdleOnceBusyWasSent) {
  const std::string busy = R"(status busy portfolio_build {"skill":"Go"})";
  struct Case {
    const char* name;
    bool instructions_fail;  // before `busy`: nothing to take back
    std::vector<std::string> calls;
  };
  // A failed build has already sent busy, so idle must follow before the next pass. A failed
  // instruction pass comes before busy, so the second "instructions" follows directly, with no
  // idle between them. In both cases the link and the clients are set up once, not again after the
  // error.
  const Case cases[] = {
      {"the build fails", false,
       {"start_link", "clients model-key", "instructions", busy, "build Go", "status idle", "instructions", busy,
        "build Go", "status idle", "stop_link"}},
      {"the instruction pass fails", true,
       {"start_link", "clients model-key", "instructions", "instructions", busy, "build Go", "status idle",
        "stop_link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, otherwise the state saved by the first would already count
    // Go as built in the second.
    TempDir root;
    std::filesystem::create_directories(root / "agent");
    const Paths own = Paths::from_base_dir(root / "agent");
    testing::write_file(own.skill_file, "1. Go\n");
    RecordingServices fresh;
    RunFlag running;
    int passes = 0;
    fresh.on_instructions = [&] {
      if (++passes == 1 && c.instructions_fail) throw std::runtime_error("update failed");
    };
    fresh.on_build = [&](const std::string& skill, BuildState& state) {
      // Only a build in the first pass fails. Where the instructions failed first, the build is
      // reached in pass 2 and succeeds at once.
      if (passes == 1) throw std::runtime_error("backend update failed");
      record_outcome(state, skill, true);
      running.clear();
      return true;
    };
    EXPECT_EQ(testing::run(io, run_service(fresh, own, running), std::chrono::seconds(20)), 0);
    EXPECT_EQ(fresh.calls, c.calls);
  }
}

TEST_F(ServiceLoop, StopDuringTheInstructionPassStillBuildsTheNextSkill) {
  testing::write_file(paths.skill_file, "1. Go\n2. Rust\n");
  // The flag is cleared before any skill was chosen, yet Go is still built and reported. Rust is
  // not, because the flag is looked at again after that build.
  services.on_instructions = [&] { flag.clear(); };
  services.on_build = [](const std::string& skill, BuildState& state) {
    record_outcome(state, skill, true);
    return true;
  };
  EXPECT_EQ(run_loop(), 0);
  EXPECT_EQ(services.calls,
            (std::vector<std::string>{"start_link", "clients model-key", "instructions",
                                      R"(status busy portfolio_build {"skill":"Go"})", "build Go", "status idle",
                                      "stop_link"}));
  // With the flag already cleared there is no next build to wait for, so the pause is skipped
  // altogether.
  EXPECT_FALSE(capture->contains("Waiting 30s before next build..."));
  EXPECT_TRUE(capture->contains("Portfolio agent stopped."));
}

// SIGTERM while the loop pauses (the hour's sleep with every skill built, the pause after a build) ends
// the pause at once. Waits are scaled to over a day here: a loop that saw the flag only at the end of
// a sleep step would not stop before the deadline.
TEST_F(ServiceLoop, StopSignalEndsThePauseInProgress) {
  struct Case {
    const char* name;
    const char* skills;
    const char* pause_line;
  };
  const Case cases[] = {
      {"every skill built", "My skills\n- none yet\n", "All skills have been built! Sleeping for 1 hour..."},
      {"after a build", "1. Go\n", "Waiting 30s before next build..."},
  };
  // At this scale even the 30-second wait is 90000 s, about 25 hours. The fixture's destructor
  // resets it.
  async::set_time_scale(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::filesystem::create_directories(root / "agent");
    const Paths own = Paths::from_base_dir(root / "agent");
    testing::write_file(own.skill_file, c.skills);
    net::io_context loop;
    RunFlag running;
    StopSignals signals(running);
    // The watcher must be in place on this loop before the signal is raised, since the default
    // action of SIGTERM would end the test process.
    net::co_spawn(loop, signals.watch(), net::detached);
    RecordingServices fresh;
    // Posted now, run once the pass has suspended in its pause.
    const auto stop_in_pause = [&] { net::post(loop, [] { ::raise(SIGTERM); }); };
    fresh.on_instructions = [&] {
      // With no numbered skill there is no build to hook into, so the stop is posted from the
      // instruction pass; otherwise the build posts it.
      if (std::string(c.skills).find("1.") == std::string::npos) stop_in_pause();
    };
    fresh.on_build = [&](const std::string& skill, BuildState& state) {
      record_outcome(state, skill, true);
      stop_in_pause();
      return true;
    };
    // The log capture is shared by the cases, and lines left from the first would satisfy the
    // checks of the second.
    capture->clear();
    EXPECT_EQ(testing::run(loop, run_service(fresh, own, running), std::chrono::seconds(20)), 0);
    EXPECT_FALSE(running);
    EXPECT_TRUE(capture->contains(c.pause_line));
    EXPECT_TRUE(capture->contains("Shutdown signal received"));
    EXPECT_TRUE(capture->contains("Portfolio agent stopped."));
    EXPECT_EQ(fresh.calls.back(), "stop_link");
  }
}

TEST_F(ServiceLoop, EmptySkillListSleepsBetweenInstructionPasses) {
  testing::write_file(paths.skill_file, "My skills\n- none yet\n");
  int passes = 0;
  services.on_instructions = [&] {
    // The first pass finds nothing to build and sleeps the scaled hour, 3.6 s. Reaching a second
    // pass shows that the loop woke up and went on.
    if (++passes == 2) flag.clear();
  };
  EXPECT_EQ(run_loop(), 0);
  EXPECT_EQ(passes, 2);
  EXPECT_TRUE(capture->contains("Loaded 0 skills from " + paths.skill_file.string()));
  EXPECT_TRUE(capture->contains("All skills have been built! Sleeping for 1 hour..."));
  // The fixture creates just the agent directory, so this one was made by the loop even though
  // nothing was built.
  EXPECT_TRUE(std::filesystem::is_directory(paths.projects_dir));
}

// A source of skills other than state.json (a shared list): the loop builds what it hands out, and
// while it has nothing free it looks again after its own wait instead of the hour's sleep.
class SharedListServices : public RecordingServices {
 public:
  std::vector<std::optional<std::string>> handed;  // answers of next_skill, in turn
  std::size_t asked = 0;
  std::optional<std::string> next_skill(const std::vector<std::string>&, const BuildState&) override {
    // Once the answers are used up there is nothing more to hand out, and asked stays at the size
    // of the list.
    return asked < handed.size() ? handed[asked++] : std::nullopt;
  }
  // Called after next_skill has moved on. With the four answers below, the first empty one leaves
  // asked at 2, so the wait is 30 s; the last leaves it at 4, so it is the full hour.
  int idle_seconds() override { return asked < handed.size() ? 30 : 3600; }
};

TEST_F(ServiceLoop, ASkillSourceOtherThanTheStateFileDecidesWhatIsBuilt) {
  testing::write_file(paths.skill_file, "1. Go\n2. Rust\n");
  SharedListServices shared;
  // One answer per pass: build, wait, build, sleep. Rust is not first in the skill file and Zig is
  // not in it at all, so a loop that chose from the file would build something else.
  shared.handed = {std::string("Rust"), std::nullopt, std::string("Zig"), std::nullopt};
  int passes = 0;
  shared.on_instructions = [&] {
    // The fourth pass still asks for a skill after the flag is cleared, so the last empty answer
    // is consumed and its log line appears.
    if (++passes == 4) flag.clear();
  };
  EXPECT_EQ(testing::run(io, run_service(shared, paths, flag), std::chrono::seconds(20)), 0);
  std::vector<std::string> builds;
  for (const auto& call : shared.calls)
    if (call.rfind("build ", 0) == 0) builds.push_back(call);
  EXPECT_EQ(builds, (std::vector<std::string>{"build Rust", "build Zig"}));
  EXPECT_TRUE(capture->contains("No skill free to claim; looking again in 30s"));
  EXPECT_TRUE(capture->contains("All skills have been built! Sleeping for 1 hour..."));
}

TEST_F(ServiceLoop, MissingSkillFileStopsTheStartAfterStoppingTheLink) {
  // No skill file was written, so the start fails with exit code 1. The link was already started
  // by then and has to be stopped, and no instruction pass runs.
  EXPECT_EQ(run_loop(), 1);
  EXPECT_EQ(services.calls, (std::vector<std::string>{"start_link", "clients model-key", "stop_link"}));
  const auto lines = capture->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [&](const std::string& l) {
                           // A match at position 0 makes this a prefix test. The path is checked,
                           // while the system's wording of the error after it is left open.
                           return l.rfind("ERROR portfolio-agent: Cannot start: " + paths.skill_file.string(), 0) == 0;
                         }),
            lines.end());
}

TEST_F(ServiceLoop, UnreadableSkillOrStateFileStopsTheStart) {
  for (const char* which : {"skill.md", "state.json"}) {
    SCOPED_TRACE(which);
    TempDir root;
    std::filesystem::create_directories(root / "agent");
    const Paths own = Paths::from_base_dir(root / "agent");
    testing::write_file(own.skill_file, "1. Go\n");
    const auto unreadable = std::string(which) == "skill.md" ? own.skill_file : own.state_file;
    // The state file does not exist yet; remove then returns false without throwing, so the same
    // steps serve both files.
    std::filesystem::remove(unreadable);
    // A directory in the file's place fails to read even for root, which taking away permissions
    // would not achieve.
    std::filesystem::create_directory(unreadable);
    RecordingServices fresh;
    capture->clear();
    // The flag can be shared by both cases because nothing here clears it: the loop ends through
    // the failed start alone.
    EXPECT_EQ(testing::run(io, run_service(fresh, own, flag), std::chrono::seconds(20)), 1);
    EXPECT_TRUE(capture->contains("Cannot start: " + unreadable.string() + ": cannot read: Is a directory"));
    // An unreadable list must not pass for an empty one, or the service would sleep as if every
    // skill had been built.
    EXPECT_FALSE(capture->contains("Loaded 0 skills from " + own.skill_file.string()));
    EXPECT_EQ(fresh.calls, (std::vector<std::string>{"start_link", "clients model-key", "stop_link"}));
  }
}

}  // namespace
}  // namespace quorvane::agent

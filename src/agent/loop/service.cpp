#include "agent/loop/service.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <boost/system/system_error.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/costs/clock.hpp"
#include "agent/home/skills.hpp"
#include "agent/loop/notify.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/log/log.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;

log::Logger& logger() { return log::get(COMPONENT); }

// Local "HH:MM" of now plus `d` (scaled as the waits are), for the service status.
std::string clock_time_after(async::Duration d) {
  const auto at = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(async::scaled(d));
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

// Sleeps `seconds` (scaled) unless the flag is cleared first: a stop cancels the timer, so an idle
// agent stops at once instead of at the end of a sleep step.
net::awaitable<void> wait_seconds(int seconds, RunFlag& flag) {
  if (!flag) co_return;
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(async::scaled(std::chrono::seconds(seconds)));
  struct Pause {
    RunFlag& flag;
    ~Pause() { flag.pause = nullptr; }
  } pause{flag};
  flag.pause = &timer;
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> heartbeat_loop(LoopServices& services, RunFlag& flag) {
  while (flag) {
    co_await services.send_heartbeat();
    co_await async::sleep_for(60s);
  }
}

// While builds are paused: says so once, then waits in one-second steps until the pause ends, at
// most an hour, so that instructions are still applied hourly.
net::awaitable<void> wait_out_pause(const BuildPause& pause, RunFlag& flag, std::optional<BuildPause>& paused) {
  if (!paused || paused->reason != pause.reason) logger().warning("{}", pause.reason);
  paused = pause;
  notify::status(pause.status);
  for (int i = 0; i < 3600 && flag && utc_now() < pause.until; ++i) co_await async::sleep_for(1s);
}

// One pass: instructions, next skill, build or the hour's sleep, then the pause. `busy` tells
// whether the link was last told `busy` by this pass; `paused` the pause last announced, if any.
net::awaitable<void> run_pass(LoopServices& services, const std::vector<std::string>& skills, BuildState& state,
                              RunFlag& flag, bool& busy, std::optional<BuildPause>& paused) {
  co_await services.handle_instructions();
  const auto skill = services.next_skill(skills, state);
  if (!skill) {
    if (const int idle = services.idle_seconds(); idle != 3600) {
      logger().info("No skill free to claim; looking again in {}s", idle);
      notify::status("no skill free to claim; looking again at " + clock_time_after(std::chrono::seconds(idle)));
      co_await wait_seconds(idle, flag);
      co_return;
    }
    logger().info("All skills have been built! Sleeping for 1 hour...");
    notify::status("all skills built; sleeping until " + clock_time_after(std::chrono::hours(1)));
    co_await wait_seconds(3600, flag);
    co_return;
  }
  if (const auto pause = services.build_pause()) {
    co_await wait_out_pause(*pause, flag, paused);
    co_return;
  }
  if (paused) {
    logger().info("{}", paused->resumed);
    paused.reset();
  }
  const std::string no_project;
  co_await send_build_stage(services, BuildStage::started, *skill, no_project);
  busy = true;
  co_await services.build(*skill, state);
  co_await send_build_stage(services, BuildStage::over, *skill, no_project);
  busy = false;
  if (flag) {
    logger().info("Waiting 30s before next build...");
    notify::status("idle; next pass in 30 s");
    co_await wait_seconds(30, flag);
  }
}

net::awaitable<int> run_started(LoopServices& services, const Paths& paths, RunFlag& flag) {
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (!key || !*key) {
    logger().error("ANTHROPIC_API_KEY not set");
    co_return 0;
  }
  services.create_clients(key);

  std::vector<std::string> skills;
  BuildState state;
  try {
    skills = load_skills(paths.skill_file);
    logger().info("Loaded {} skills from {}", skills.size(), paths.skill_file.string());
    std::error_code ec;
    fs::create_directories(paths.projects_dir, ec);
    if (ec) throw FileError(paths.projects_dir.string() + ": cannot create: " + ec.message());
    state = load_state(paths.state_file);
  } catch (const std::exception& e) {
    logger().error("Cannot start: {}", e.what());
    co_return 1;
  }

  auto executor = co_await net::this_coro::executor;
  net::co_spawn(executor, heartbeat_loop(services, flag), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
      if (err.code() == net::error::operation_aborted) return;  // cancelled at exit
      logger().error("Heartbeat task failed: {}", err.what());
    } catch (const std::exception& err) {
      logger().error("Heartbeat task failed: {}", err.what());
    }
  });

  const auto& in_progress = state["in_progress"];
  if (in_progress.is_string() && !in_progress.get<std::string>().empty()) {
    logger().info("Resuming in-progress skill: {}", in_progress.get<std::string>());
    state["in_progress"] = nullptr;
    try {
      save_state(state, paths.state_file);
    } catch (const std::exception& e) {
      logger().error("Cannot start: {}", e.what());
      co_return 1;
    }
  }

  notify::ready();
  std::optional<BuildPause> paused;
  while (flag) {
    bool failed = false;
    bool busy = false;
    try {
      co_await run_pass(services, skills, state, flag, busy, paused);
    } catch (const std::exception& e) {
      // The skill stays in progress; the next pass (or the next start) takes it up again.
      logger().exception(log::Level::error, std::current_exception(), "Service loop pass failed: {}", e.what());
      failed = true;
    }
    if (busy) {
      // The build is over, failed or not: the link must not show it running through the pause.
      const std::string unknown;
      co_await send_build_stage(services, BuildStage::over, unknown, unknown);
    }
    if (failed && flag) {
      logger().info("Waiting 30s before next build...");
      co_await wait_seconds(30, flag);
    }
  }
  logger().info("Portfolio agent stopped.");
  co_return 0;
}

}  // namespace

net::awaitable<void> send_build_stage(LoopServices& services, BuildStage stage, const std::string& skill,
                                      const std::string& project) {
  // GCC 12 rejects string literals inside co_await expressions; name the arguments first.
  std::string status = "busy", task = "portfolio_build";
  Json detail = Json::object();
  switch (stage) {
    case BuildStage::started:
      notify::status("building " + skill);
      detail["skill"] = skill;
      break;
    case BuildStage::building:
      notify::status("building " + skill + ": phase building");
      detail["skill"] = skill;
      detail["project"] = project;
      detail["phase"] = "building";
      break;
    case BuildStage::over:
      status = "idle";
      task.clear();
      break;
  }
  co_await services.send_status(std::move(status), std::move(task), std::move(detail));
}

net::awaitable<int> run_service(LoopServices& services, const Paths& paths, RunFlag& flag) {
  co_await services.start_link();
  int status = 0;
  std::exception_ptr error;
  try {
    status = co_await run_started(services, paths, flag);
  } catch (...) {
    error = std::current_exception();
  }
  co_await services.stop_link();
  if (error) std::rethrow_exception(error);
  co_return status;
}

}  // namespace quorvane::agent

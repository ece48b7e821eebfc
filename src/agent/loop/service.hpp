// The agent's service loop: instruction pass, next skill, build, pause; an hour's sleep when every
// skill is done; a heartbeat task beside it. The loop reaches the outside world only through
// LoopServices, so that it can be driven by tests and wired to the real pieces in main.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "agent/costs/pause.hpp"
#include "agent/home/paths.hpp"
#include "agent/home/skills.hpp"
#include "agent/home/state.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// The run flag: set at start-up, cleared by the stop signals, never set again. A stop ends the
// service loop's pause at once, not at its next check.
struct RunFlag {
  std::atomic<bool> running{true};
  explicit operator bool() const { return running.load(); }
  // On the event loop: clears the flag and ends the pause in progress.
  void clear() {
    running = false;
    wake();
  }
  // On the event loop, after a signal handler cleared `running`: ends the pause in progress.
  void wake() {
    if (pause) pause->cancel();
  }
  // The timer of the pause in progress, set by the service loop while it waits.
  boost::asio::steady_timer* pause = nullptr;
};

class LoopServices {
 public:
  virtual ~LoopServices() = default;
  // Starts the link in the background; returns at once.
  virtual boost::asio::awaitable<void> start_link() = 0;
  virtual boost::asio::awaitable<void> stop_link() = 0;
  // Never fails; dropped while the link is down.
  virtual boost::asio::awaitable<void> send_status(std::string status, std::string task, Json detail) = 0;
  // One heartbeat request; never fails.
  virtual boost::asio::awaitable<void> send_heartbeat() = 0;
  // Creates the model client (with the key) and the backend client.
  virtual void create_clients(const std::string& anthropic_api_key) = 0;
  virtual boost::asio::awaitable<void> handle_instructions() = 0;
  // Set while no new build may start (the day's budget is spent). Instructions, heartbeats and the
  // link go on meanwhile.
  virtual std::optional<BuildPause> build_pause() { return std::nullopt; }
  // The skill to build next, or none: by default the first of the list that state.json does not
  // record as done. A fleet claims it from the shared list instead.
  virtual std::optional<std::string> next_skill(const std::vector<std::string>& skills, const BuildState& state) {
    return get_next_skill(skills, state);
  }
  // How long to wait, in seconds, when there is no skill to build: an hour once the list is done; a
  // fleet looks again sooner while other instances still hold skills.
  virtual int idle_seconds() { return 3600; }
  // build_one for the skill, inside its telemetry transaction.
  virtual boost::asio::awaitable<bool> build(const std::string& skill, BuildState& state) = 0;
};

// Where a build stands on the link and in the service status.
enum class BuildStage {
  started,   // the skill is chosen: "busy" with the skill, "building <skill>"
  building,  // its project is registered and the coding run begins: the project and the phase too
  over,      // built, failed or given up: "idle"
};

// The one place a build's stage reaches the service manager's status and, through `services`, the
// link. `project` names the repository from `building` on (empty before). Never fails.
boost::asio::awaitable<void> send_build_stage(LoopServices& services, BuildStage stage, const std::string& skill,
                                              const std::string& project);

// Runs the service loop until the flag is cleared; returns the process exit status.
boost::asio::awaitable<int> run_service(LoopServices& services, const Paths& paths, RunFlag& flag);

}  // namespace quorvane::agent

// portfolio-agent: start-up only. With an operator option it runs that command and exits; otherwise it
// prepares the process in order, takes the directory's instance lock, then runs the service loop on one
// event loop until SIGTERM or SIGINT.
#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/home/instance_lock.hpp"
#include "agent/isolation/keep_alive.hpp"
#include "agent/loop/notify.hpp"
#include "agent/loop/service.hpp"
#include "agent/loop/signals.hpp"
#include "agent/ops/check.hpp"
#include "agent/ops/cli.hpp"
#include "agent/ops/instance_unit.hpp"
#include "agent/queue/fleet_check.hpp"
#include "agent/queue/fleet_service.hpp"
#include "agent/wiring.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/process/process.hpp"
#include "quorvane/version/install_check.hpp"

namespace net = boost::asio;

#ifndef QUORVANE_PROGRAM
#error "the build names the program in QUORVANE_PROGRAM"
#endif

int main(int argc, char** argv) {
  using namespace quorvane;
  // Children run as the same user: without this they could read our environment and memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Long scans and walks of the build's files keep the service watchdog fed, whatever the command.
  agent::set_keep_alive(agent::notify::watchdog);
  agent::Command command;
  try {
    command = agent::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const agent::UsageError& e) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", QUORVANE_PROGRAM, e.what(), QUORVANE_PROGRAM);
    return 2;
  }
  // --status . SKILL: the environment as it is names the shared list; no instance's unit is read.
  if (command.instance == ".") command.instance.clear();
  // --status NAME: what the fleet instance NAME sees under its unit, before any setting is read.
  if (!command.instance.empty()) {
    try {
      agent::apply_instance_configuration(command.instance);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", QUORVANE_PROGRAM, e.what());
      return 1;
    }
  }
  // A shared skill list is served by portfolio-agent-fleet: the plain agent becomes it here.
  bool fleet = false;
  try {
    fleet = agent::fleet_configured();
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "portfolio-agent: %s\n", e.what());
    return 1;
  } catch (const std::exception&) {
    // Settings that cannot be read at all are reported by the start itself, in its order.
  }
  try {
    if (fleet) agent::hand_over_to_fleet(argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portfolio-agent: %s\n", e.what());
    return 1;
  }
  if (fleet && command.kind == agent::Command::Kind::status) {
    try {
      if (!command.skills.empty()) return agent::print_fleet_skill(command.skills.front(), command.json, std::cout, std::cerr);
      return agent::print_fleet_command_status(agent::Paths::from_environment(), command.json, std::cout, std::cerr);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "portfolio-agent: %s\n", e.what());
      return 1;
    }
  }
  if (fleet && command.kind == agent::Command::Kind::check) {
    try {
      auto results = agent::run_checks(agent::Paths::from_environment());
      for (auto& line : agent::check_fleet()) results.push_back(std::move(line));
      return agent::print_checks(results, command.json, std::cout);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", QUORVANE_PROGRAM, e.what());
      return 1;
    }
  }
  if (fleet && (command.kind == agent::Command::Kind::retry || command.kind == agent::Command::Kind::withdraw ||
                command.kind == agent::Command::Kind::release)) {
    // On the shared list, by the row's state: a holder of the skill loses it at its next renewal.
    const char* verb = command.kind == agent::Command::Kind::retry      ? "retry"
                       : command.kind == agent::Command::Kind::withdraw ? "withdraw"
                                                                        : "release";
    int status = 0;
    for (const auto& skill : command.skills)
      if (agent::steer_fleet_skill(verb, skill, std::cout, std::cerr) != 0) status = 1;
    return status;
  }
  if (command.kind != agent::Command::Kind::run) return agent::run_command(command, QUORVANE_PROGRAM);

  // The loop outlives everything bound to it: the link's and telemetry's timers die before it.
  net::io_context io;
  std::unique_ptr<agent::Wiring> wiring;
  agent::Paths paths;
  try {
    paths = agent::Paths::from_environment();
    wiring = agent::start_up(paths);
  } catch (const InstallError&) {
    return 1;  // its message is already on standard error
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // One agent per directory, held until the process ends (closed on exec: builds do not inherit it).
  std::optional<agent::InstanceLock> instance;
  if (const int refused = agent::take_instance_lock(paths, instance)) {
    wiring->shutdown();
    return refused;
  }

  agent::RunFlag flag;
  agent::StopSignals signals(flag);
  // Child-process waits wake every 100 ms through this hook: a long build keeps the watchdog fed.
  // Only the loop's thread: the sandbox probe's waits leave the signals to the loop.
  process::set_interrupt_hook([&signals, loop_thread = std::this_thread::get_id()] {
    if (std::this_thread::get_id() != loop_thread) return;
    signals.drain();
    agent::notify::watchdog();
  });
  wiring->start_sandbox_probe(io.get_executor());

  int status = 1;
  // The signal watch and the watchdog live as long as the service: cancelled when it ends and waited
  // for before the loop stops.
  net::cancellation_signal end_watch, end_watchdog;
  int owned = 3;
  const auto joined = [&] {
    if (--owned == 0) io.stop();  // what is left (heartbeat, forwarded log lines) ends with the loop
  };
  net::co_spawn(io, signals.watch(), net::bind_cancellation_slot(end_watch.slot(), [&](std::exception_ptr) { joined(); }));
  net::co_spawn(io, agent::notify::watchdog_loop(),
                net::bind_cancellation_slot(end_watchdog.slot(), [&](std::exception_ptr) { joined(); }));
  net::co_spawn(io, agent::run_service(*wiring, paths, flag), [&](std::exception_ptr e, int s) {
    status = s;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        log::get(agent::COMPONENT).error("Portfolio agent failed: {}", err.what());
      }
      status = 1;
    }
    end_watch.emit(net::cancellation_type::terminal);
    end_watchdog.emit(net::cancellation_type::terminal);
    joined();
  });
  io.run();
  wiring->shutdown();  // waits for the probe, whose waits read the hook
  process::set_interrupt_hook({});
  wiring.reset();
  return status;
}

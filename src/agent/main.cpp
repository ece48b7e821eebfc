// portfolio-agent: start-up only. Prepares the process in order, then runs the service loop on one
// event loop until SIGTERM or SIGINT.
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/service.hpp"
#include "agent/signals.hpp"
#include "agent/wiring.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/process/process.hpp"
#include "quorvane/version/install_check.hpp"

namespace net = boost::asio;

int main() {
  using namespace quorvane;
  // The loop outlives everything bound to it: the link's and telemetry's timers die before it.
  net::io_context io;
  std::unique_ptr<agent::Wiring> wiring;
  agent::Paths paths;
  try {
    paths = agent::Paths::from_executable();
    wiring = agent::start_up(paths);
  } catch (const InstallError&) {
    return 1;  // its message is already on standard error
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  agent::RunFlag flag;
  agent::StopSignals signals(flag);
  process::set_interrupt_hook([&signals] { signals.drain(); });

  int status = 1;
  net::co_spawn(io, signals.watch(), net::detached);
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
    io.stop();  // pending tasks (heartbeat, forwarded log lines) end with the loop
  });
  io.run();
  process::set_interrupt_hook({});
  wiring->shutdown();
  wiring.reset();
  return status;
}

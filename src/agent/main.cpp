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

namespace net = boost::asio;

int main() {
  using namespace quorvane;
  try {
    auto startup = agent::start_up();
    agent::RunFlag flag;
    net::io_context io;
    agent::StopSignals signals(flag);
    startup->set_interrupt_hook([&signals] { signals.drain(); });

    int status = 1;
    bool done = false;
    net::co_spawn(io, signals.watch(), net::detached);
    net::co_spawn(io, agent::run_service(*startup, agent::Paths::from_executable(), flag),
                  [&](std::exception_ptr e, int s) {
                    done = true;
                    if (e) {
                      try {
                        std::rethrow_exception(e);
                      } catch (const std::exception& err) {
                        log::get(agent::COMPONENT).error("Portfolio agent failed: {}", err.what());
                      }
                      status = 1;
                    } else {
                      status = s;
                    }
                    io.stop();  // pending tasks (heartbeat, forwarded log lines) end with the loop
                  });
    io.run();
    if (!done) status = 1;
    startup->shutdown();
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

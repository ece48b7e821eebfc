// The real pieces behind the service loop, created in start-up order.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "agent/loop/service.hpp"

namespace quorvane::agent {

class Wiring : public LoopServices {
 public:
  // Starts the build sandbox's probe on a thread of its own, so that the first heartbeat does not
  // wait for it; instructions and builds do. `loop` is told when it is done.
  virtual void start_sandbox_probe(boost::asio::any_io_executor loop) = 0;
  // Waits for the probe, then flushes telemetry (bounded) before the process ends.
  virtual void shutdown() = 0;
};

// Install check, settings, telemetry, console log, logger, link client and log forwarder, then the
// backend root and key from the environment. Throws when the start must fail (the reason has already
// been written to standard error).
std::unique_ptr<Wiring> start_up(const Paths& paths);

}  // namespace quorvane::agent

// The real pieces behind the service loop, created in start-up order.
#pragma once

#include <functional>
#include <memory>

#include "agent/service.hpp"

namespace quorvane::agent {

class Wiring : public LoopServices {
 public:
  // Called by blocking child-process waits when a signal interrupts them.
  virtual void set_interrupt_hook(std::function<void()> hook) = 0;
  // Flushes telemetry (bounded) before the process ends.
  virtual void shutdown() = 0;
};

// Install check, settings, telemetry, console log, logger, link client and log forwarder.
// Throws when the start must fail (the reason has been written to standard error).
std::unique_ptr<Wiring> start_up();

}  // namespace quorvane::agent

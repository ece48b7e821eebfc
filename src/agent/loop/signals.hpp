// SIGTERM and SIGINT: the handler clears the run flag at once; the "Shutdown signal received" line is
// written from the event loop, or at once by a blocking child-process wait that calls drain().
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/loop/service.hpp"

namespace quorvane::agent {

class StopSignals {
 public:
  // Installs the handlers; only one instance may exist at a time.
  explicit StopSignals(RunFlag& flag);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Logs one line per signal received since the last call. Safe to call from any blocking wait.
  void drain();

  // Watches for signals on the current executor, logs them as they come and ends the service loop's
  // pause; ends when cancelled.
  boost::asio::awaitable<void> watch();

 private:
  RunFlag& flag_;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace quorvane::agent

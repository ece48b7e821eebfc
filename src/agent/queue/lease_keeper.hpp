// Keeps one lease alive from a thread of its own, on a connection of its own, while the event loop
// waits on the coding run. It never touches the loop: the loop reads lost() between steps and the
// child-process waits read it every 100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/queue/skill_queue.hpp"

namespace quorvane::agent {

class LeaseKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts renewing `lease` every timing.renew_every on a pool of one connection to `url`.
  // `granted`: when the statement that granted the lease was sent, by this machine's steady clock.
  LeaseKeeper(std::string url, Lease lease, QueueTiming timing, Clock::time_point granted = Clock::now());
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // True once a renewal changed no row (another instance holds the skill now), or once the local
  // deadline passed. Never cleared.
  bool lost() const { return taken() || expired(); }
  // A renewal changed no row.
  bool taken() const { return lost_.load(); }
  // The local deadline passed: the last renewal that succeeded was sent more than a lease less the
  // margin ago. The database may not have answered since, so the lease may be another's: the build
  // and its publication stop whether or not the database can say.
  bool expired() const { return Clock::now() >= deadline(); }
  Clock::time_point deadline() const;
  // Another statement (the fence) renewed the lease: it was sent at `sent`.
  void renewed(Clock::time_point sent);
  // Renewals that could not reach the database since the last one that did.
  int unreachable() const { return unreachable_.load(); }

 private:
  void run();

  std::string url_;
  Lease lease_;
  QueueTiming timing_;
  std::atomic<bool> lost_{false};
  std::atomic<int> unreachable_{0};
  std::atomic<Clock::rep> renewed_;  // when the last successful renewal was sent
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorvane::agent

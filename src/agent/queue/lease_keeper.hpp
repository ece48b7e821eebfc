// Keeps one lease alive from a thread of its own, on a connection of its own, while the event loop
// waits on the coding run. It never touches the loop: the loop reads lost() between steps and the
// child-process waits read it every 100 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "agent/queue/skill_queue.hpp"

namespace quorvane::agent {

class LeaseKeeper {
 public:
  // Starts renewing `lease` every timing.renew_every on a pool of one connection to `url`.
  LeaseKeeper(std::string url, Lease lease, QueueTiming timing);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // True once a renewal changed no row: another instance holds the skill now. Never cleared.
  bool lost() const { return lost_.load(); }
  // Renewals that could not reach the database since the last one that did.
  int unreachable() const { return unreachable_.load(); }

 private:
  void run();

  std::string url_;
  Lease lease_;
  QueueTiming timing_;
  std::atomic<bool> lost_{false};
  std::atomic<int> unreachable_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quorvane::agent

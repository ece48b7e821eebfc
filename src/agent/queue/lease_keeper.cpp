#include "agent/queue/lease_keeper.hpp"

#include <chrono>

#include "quorvane/db/pool.hpp"

namespace quorvane::agent {

LeaseKeeper::LeaseKeeper(std::string url, Lease lease, QueueTiming timing)
    : url_(std::move(url)), lease_(std::move(lease)), timing_(timing), thread_([this] { run(); }) {}

LeaseKeeper::~LeaseKeeper() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void LeaseKeeper::run() {
  // One connection, never shared with the loop; a checkout waits no longer than a statement may run.
  db::Pool pool(url_, db::PoolOptions{.pool_size = 1,
                                     .max_overflow = 0,
                                     .timeout = timing_.statement_timeout,
                                     .reply_timeout = timing_.reply_timeout});
  SkillQueue queue(pool, lease_.owner, timing_);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (wake_.wait_for(lock, timing_.renew_every, [this] { return stop_; })) break;
    lock.unlock();
    try {
      if (queue.renew(lease_)) {
        unreachable_ = 0;
      } else {
        lost_ = true;
      }
    } catch (const std::exception&) {
      // The database cannot say: keep building; the fence before publishing decides.
      ++unreachable_;
    }
    lock.lock();
    if (lost_) break;
  }
}

}  // namespace quorvane::agent

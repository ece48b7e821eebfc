#include "agent/queue/lease_keeper.hpp"

#include <chrono>

#include "quorvane/db/pool.hpp"

namespace quorvane::agent {

LeaseKeeper::LeaseKeeper(std::string url, Lease lease, QueueTiming timing, Clock::time_point granted)
    : url_(std::move(url)),
      lease_(std::move(lease)),
      timing_(timing),
      renewed_(granted.time_since_epoch().count()),
      thread_([this] { run(); }) {}

LeaseKeeper::Clock::time_point LeaseKeeper::deadline() const {
  return Clock::time_point(Clock::duration(renewed_.load())) + timing_.lease - timing_.deadline_margin;
}

void LeaseKeeper::renewed(Clock::time_point sent) {
  auto seen = renewed_.load();
  while (seen < sent.time_since_epoch().count() && !renewed_.compare_exchange_weak(seen, sent.time_since_epoch().count())) {
  }
}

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
    const auto sent = Clock::now();
    try {
      if (queue.renew(lease_)) {
        renewed(sent);
        unreachable_ = 0;
      } else {
        lost_ = true;
      }
    } catch (const std::exception&) {
      // The database cannot say: keep building until the local deadline; the fence decides the rest.
      ++unreachable_;
    }
    lock.lock();
    if (lost_) break;
  }
}

}  // namespace quorvane::agent

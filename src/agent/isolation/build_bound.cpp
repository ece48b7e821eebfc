/*
 * Adds up the disk blocks and entries of several directory trees and stops a running build once
 * they pass a limit. One walk serves every caller: without a bound it returns totals, with one it
 * throws Passed as soon as a total goes over. DiskWatch repeats that walk on its own thread,
 * stores the reason under the mutex, then calls its stop callback until it succeeds. end() joins
 * the thread, so a reason read after it is final.
 */
#include "agent/isolation/build_bound.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/log/log.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

// A bound passed: thrown from inside a measurement to end it early.
struct Passed {
  std::string reason;
};

std::string bytes_reason(const DiskBound& bound) {
  return fmt::format("The build wrote more than {} MB (build_disk_max_mb): it was stopped", bound.megabytes());
}

std::string files_reason(const DiskBound& bound) {
  return fmt::format("The build wrote more than {} files: it was stopped", bound.files);
}

// start_bytes counts towards the byte bound only; the file count starts at 0.
DiskUse measure(const std::vector<fs::path>& places, std::uint64_t start_bytes, const DiskBound* bound) {
  DiskUse use{start_bytes, 0};
  if (bound && use.bytes > bound->bytes) throw Passed{bytes_reason(*bound)};
  for (const auto& place : places) {
    walk_tree(place, [&](int, const char*, const struct stat& st, const WalkPlace&) {
      // st_blocks is in units of 512 bytes, so a sparse file counts for what it occupies: 8 blocks
      // are 4096 bytes.
      use.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      ++use.files;
      if (bound && use.bytes > bound->bytes) throw Passed{bytes_reason(*bound)};
      if (bound && use.files > bound->files) throw Passed{files_reason(*bound)};
      return S_ISDIR(st.st_mode);
    }, {.limits = kWalkLimits, .skip_top_git = false, .live = true});
  }
  return use;
}

}  // namespace

DiskBound disk_bound(std::string_view setting, std::string* error) {
  DiskBound bound;
  if (setting.empty()) return bound;
  std::uint64_t mb = 0;
  const auto [end, ec] = std::from_chars(setting.data(), setting.data() + setting.size(), mb);
  // The end check refuses "4096MB", where parsing stops after the digits. The cap of 2^40 keeps
  // the shift below within 64 bits, at most 2^60.
  if (ec != std::errc() || end != setting.data() + setting.size() || mb == 0 || mb > (std::uint64_t{1} << 40)) {
    if (error)
      *error = fmt::format("build_disk_max_mb must be a whole number of megabytes above 0, not '{}': using {}",
                           setting, kBuildDiskDefaultMb);
    return bound;
  }
  bound.bytes = mb << 20;
  return bound;
}

DiskUse measure_places(const std::vector<fs::path>& places) { return measure(places, 0, nullptr); }

// Only Passed becomes a reason; a failure of the walk itself reaches the caller as an exception.
std::optional<std::string> over_bound(const DiskBound& bound, const std::vector<fs::path>& places) {
  try {
    measure(places, 0, &bound);
    return std::nullopt;
  } catch (const Passed& passed) {
    return passed.reason;
  }
}

DiskWatch::DiskWatch(DiskBound bound, std::vector<fs::path> places, std::function<std::uint64_t()> extra,
                     std::function<bool()> stop, std::chrono::milliseconds every)
    : bound_(bound), places_(std::move(places)), extra_(std::move(extra)), stop_(std::move(stop)), every_(every) {
  // Started in the body, once every member the thread uses is initialised.
  thread_ = std::thread([this] { watch(); });
}

DiskWatch::~DiskWatch() { end(); }

void DiskWatch::end() {
  {
    // Set under the mutex, or the watcher could test the flag, miss the wake and sleep out its
    // pause.
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> DiskWatch::exceeded() {
  const std::lock_guard lock(mutex_);
  return reason_;
}

bool DiskWatch::check() {
  std::string reason;
  try {
    measure(places_, extra_ ? extra_() : 0, &bound_);
    // Only failures in a row count towards the limit of five.
    failures_ = 0;
    return false;
  } catch (const Passed& passed) {
    reason = passed.reason;
  } catch (const WalkLimitError& e) {
    reason = fmt::format("The build was stopped: {}", e.what());
  } catch (const std::exception& e) {
    // A tree that changes under the walk may fail it once; one that never lets itself be measured is
    // stopped all the same.
    if (++failures_ < 5) return false;
    reason = fmt::format("The build's disk use could not be measured ({}): it was stopped", e.what());
  }
  const std::lock_guard lock(mutex_);
  reason_ = reason;
  return true;
}

void DiskWatch::watch() {
  std::unique_lock lock(mutex_);
  auto pause = every_;
  while (!ending_) {
    wake_.wait_for(lock, pause, [&] { return ending_; });
    if (ending_) return;
    // check() takes the mutex itself, and end() and exceeded() must not wait for a whole walk to
    // get it.
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    const bool stop = check();
    // A large tree is measured less often: the watch takes at most a fifth of the time.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // A walk of 2 s gives a pause of 8 s; one of 100 ms keeps the default 1 s.
    pause = std::max(every_, took * 4);
    if (stop) {
      log::get(COMPONENT).error("{}", *exceeded());
      // stop_ runs with the mutex held, so it must not call exceeded() or end().
      lock.lock();
      // Until bwrap has reported its namespace there is nothing to kill yet.
      while (!ending_ && !stop_()) wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return ending_; });
      return;
    }
    lock.lock();
  }
}

}  // namespace quorvane::agent

// A bound on what a build may write: bytes and files across its project and its home (and its private
// /tmp where the agent can see it). A watcher measures while the build runs and stops it once past.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvane/process/process.hpp"

namespace quorvane::agent {

inline constexpr std::uint64_t kBuildDiskDefaultMb = 4096;
// Files (entries of any kind) a build may leave across its places.
inline constexpr std::uint64_t kBuildMaxFiles = 200000;

struct DiskBound {
  std::uint64_t bytes = kBuildDiskDefaultMb << 20;
  std::uint64_t files = kBuildMaxFiles;
  std::uint64_t megabytes() const { return bytes >> 20; }
};

// The bound of a `build_disk_max_mb` setting: a whole number of megabytes above 0; anything else keeps
// the default (and says so in `error`).
DiskBound disk_bound(std::string_view setting, std::string* error = nullptr);

// A build went past one of the agent's bounds (disk, files, depth): it was stopped and fails with this
// reason.
class BuildLimitError : public process::Error {
 public:
  using process::Error::Error;
};

// What the watcher measured, summed over its places.
struct DiskUse {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Measures `places` (each walked without following links, the build's tree as it is) now. Throws
// BuildLimitError past the walk's caps, std::system_error when a place cannot be measured.
DiskUse measure_places(const std::vector<std::filesystem::path>& places);

// Why `places` are past `bound` (or a walk's cap), or nothing; for a build that has ended.
std::optional<std::string> over_bound(const DiskBound& bound, const std::vector<std::filesystem::path>& places);

// Watches a running build. `extra` adds what lies elsewhere (its /tmp) when it can be seen; `stop`
// ends the build and answers false when it cannot yet (bwrap has not reported its namespace).
class DiskWatch {
 public:
  DiskWatch(DiskBound bound, std::vector<std::filesystem::path> places, std::function<std::uint64_t()> extra,
            std::function<bool()> stop, std::chrono::milliseconds every = std::chrono::seconds(1));
  ~DiskWatch();
  DiskWatch(const DiskWatch&) = delete;
  DiskWatch& operator=(const DiskWatch&) = delete;

  // Ends the watch (before the host looks at the places).
  void end();
  // Why the build was stopped, once it was.
  std::optional<std::string> exceeded();

 private:
  void watch();
  bool check();  // true: stop the build

  DiskBound bound_;
  std::vector<std::filesystem::path> places_;
  std::function<std::uint64_t()> extra_;
  std::function<bool()> stop_;
  std::chrono::milliseconds every_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::optional<std::string> reason_;
  int failures_ = 0;
  std::thread thread_;
};

}  // namespace quorvane::agent

// Why builds wait: the texts the service loop logs and shows while builds are paused, for each cause,
// and the back-off while the model API stays unavailable.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/costs/budget.hpp"

namespace quorvane::agent {

// Why builds wait, and until when (on utc_now()'s clock).
struct BuildPause {
  std::chrono::system_clock::time_point until;
  std::string reason;  // logged once when the pause begins
  std::string status = "paused: daily budget reached, resumes at 00:00 UTC";  // the service status meanwhile
  std::string resumed = "Daily budget: a new UTC day has begun, builds resume";  // logged when it ends
};

// A per-run budget of 0 or less starts no coding run: builds wait an hour from `now`, then look again.
// Nothing for any other budget, or none.
std::optional<BuildPause> zero_budget_pause(std::optional<double> build_budget_usd,
                                            std::chrono::system_clock::time_point now);

// The day's spend in `ledger` has reached the daily budget: builds wait until 00:00 UTC.
std::optional<BuildPause> daily_budget_build_pause(std::optional<double> daily_budget_usd,
                                                  const std::filesystem::path& ledger);

// The coding CLI could not use the model API (`why`): builds wait until `until`, and --status reads
// the record.
struct ApiPause {
  BuildPause pause;
  PauseRecord record;
};
ApiPause api_unavailable_pause(const std::string& why, std::chrono::system_clock::time_point until);

// How long builds wait for the model API: five minutes, doubling while it stays unavailable, at most an
// hour; five minutes again once a build got through.
class ApiBackoff {
 public:
  static constexpr std::chrono::seconds FIRST{300};
  static constexpr std::chrono::seconds LONGEST{3600};

  // The wait for this pause; the next one is twice as long.
  std::chrono::seconds next();
  void reset() { wait_ = FIRST; }

 private:
  std::chrono::seconds wait_ = FIRST;
};

}  // namespace quorvane::agent

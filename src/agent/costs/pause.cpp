/*
 * Builds the pause descriptions the service loop works from: until when builds wait, and what to
 * log and show meanwhile. Two of the causes are budget checks that return nothing when builds may
 * go on, while the model API's pause is made on demand from a reason and a time its caller has
 * already chosen. ApiBackoff holds the one piece of state, the next waiting time, which grows with
 * each call until it is reset.
 */
#include "agent/costs/pause.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/costs/clock.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {

std::optional<BuildPause> zero_budget_pause(std::optional<double> build_budget_usd,
                                            std::chrono::system_clock::time_point now) {
  if (!build_budget_usd || *build_budget_usd > 0) return std::nullopt;
  // A negative budget is shown as $0.00.
  const std::string cap = dollars(std::max(0.0, *build_budget_usd));
  return BuildPause{now + std::chrono::hours(1),
                    fmt::format("Per-run budget is {} (build_budget_usd): no coding run starts", cap),
                    fmt::format("paused: build_budget_usd is {}, no coding run starts", cap),
                    "Per-run budget: coding runs may start again"};
}

std::optional<BuildPause> daily_budget_build_pause(std::optional<double> daily_budget_usd,
                                                  const std::filesystem::path& ledger) {
  const auto until = daily_budget_pause(daily_budget_usd, ledger);
  if (!until) return std::nullopt;
  const double spent = spent_on(ledger, utc_day(utc_now()));
  // The status and resumed texts are left to BuildPause's defaults, which are worded for this
  // cause.
  return BuildPause{*until, fmt::format("Daily budget reached: {} spent today (UTC) of {} (daily_budget_usd); "
                                        "no new build starts until 00:00 UTC",
                                        dollars(spent), dollars(*daily_budget_usd))};
}

ApiPause api_unavailable_pause(const std::string& why, std::chrono::system_clock::time_point until) {
  // In "YYYY-MM-DDTHH:MM:SSZ" the five characters from index 11 are "HH:MM".
  const std::string at = utc_timestamp(until).substr(11, 5);
  const std::string reason = text::first_chars(why, 200);
  BuildPause pause{
      until,
      fmt::format("Builds paused: the coding CLI could not use the model API ({}); the skill stays pending, next try "
                  "at {} UTC",
                  reason, at),
      fmt::format("paused: model API unavailable ({}); next try at {} UTC", text::first_chars(why, 80), at),
      "Model API: trying builds again"};
  return ApiPause{std::move(pause), PauseRecord{"the model API is unavailable: " + reason, until}};
}

std::chrono::seconds ApiBackoff::next() {
  // Returns the wait before doubling it: 300, 600, 1200 and 2400 seconds, then 3600 where doubling
  // would give 4800, and 3600 from there on until reset().
  const auto wait = wait_;
  wait_ = std::min(wait_ * 2, LONGEST);
  return wait;
}

}  // namespace quorvane::agent

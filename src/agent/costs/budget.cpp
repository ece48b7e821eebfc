/*
 * Decides from the cost ledger whether the day's spending has used up the daily budget, and keeps
 * the pause record that --status reads. The verdict is worked out afresh from the ledger file at
 * each call, with nothing cached in between. The record travels from the running agent into a JSON
 * file and back, and file failures on that path end in a warning, in silence or in an empty
 * result, not in an exception.
 */
#include "agent/costs/budget.hpp"

#include <fmt/format.h>

#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/home/paths.hpp"
#include "agent/home/state.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::agent {
namespace {

using Clock = std::chrono::system_clock;
namespace fs = std::filesystem;

}  // namespace

std::string dollars(double amount) { return fmt::format("${:.2f}", amount); }

double spent_on(const std::filesystem::path& ledger, const std::string& day) {
  return summarize_costs(read_ledger(ledger), day).total.today_usd;
}

std::optional<Clock::time_point> daily_budget_pause(std::optional<double> daily_budget_usd,
                                                    const std::filesystem::path& ledger) {
  if (!daily_budget_usd) return std::nullopt;
  const auto now = utc_now();
  // Reaching the budget is enough: with a budget of $5.00, $4.99 lets builds run and $5.00 pauses
  // them. A budget of 0 pauses even when nothing was spent.
  if (spent_on(ledger, utc_day(now)) < *daily_budget_usd) return std::nullopt;
  return next_utc_midnight(now);
}

fs::path pause_file_for(const fs::path& state_file) {
  return (state_file.has_parent_path() ? state_file.parent_path() : fs::path(".")) / "pause.json";
}

void write_pause_record(const fs::path& file, const PauseRecord& record) {
  Json j = Json::object();
  j["reason"] = record.reason;
  j["until"] = utc_timestamp(record.until);
  try {
    save_state(j, file);
  } catch (const std::exception& e) {
    log::get(COMPONENT).warning("Cannot record the pause for --status: {}", e.what());
  }
}

void clear_pause_record(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

std::optional<PauseRecord> read_pause_record(const fs::path& file) {
  try {
    const Json j = json::parse(read_agent_file(file));
    const auto until = parse_utc_timestamp(j.at("until").get<std::string>());
    // A record whose time does not parse counts as no record, like one with a missing key.
    if (!until) return std::nullopt;
    return PauseRecord{j.at("reason").get<std::string>(), *until};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace quorvane::agent

// The budgets' verdicts from the cost ledger, and the pause record --status reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::agent {

// "$1.23"
std::string dollars(double amount);

// What the ledger says was spent on `day` (UTC).
double spent_on(const std::filesystem::path& ledger, const std::string& day);

// When a daily budget is set and today's spend has reached it: the moment builds may start again.
std::optional<std::chrono::system_clock::time_point> daily_budget_pause(std::optional<double> daily_budget_usd,
                                                                         const std::filesystem::path& ledger);

// Why builds wait, as the running agent announced it, for --status: pause.json beside state.json,
// written when a pause that is not the daily budget's begins and removed when builds go on.
struct PauseRecord {
  std::string reason;
  std::chrono::system_clock::time_point until;
};
std::filesystem::path pause_file_for(const std::filesystem::path& state_file);
// Neither throws: the pause holds in the agent whether or not --status can read it.
void write_pause_record(const std::filesystem::path& file, const PauseRecord& record);
void clear_pause_record(const std::filesystem::path& file);
// Nothing when there is no record or it cannot be read.
std::optional<PauseRecord> read_pause_record(const std::filesystem::path& file);

}  // namespace quorvane::agent

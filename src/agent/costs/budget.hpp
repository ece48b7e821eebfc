// The test gate's and the budgets' settings as the agent reads them, the agent's UTC clock, and the
// daily budget's verdict from the cost ledger.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::agent {

enum class PublishGate { tests, warn, off };

struct GateSettings {
  PublishGate gate = PublishGate::tests;
  int repair_rounds = 2;
  std::optional<double> daily_budget_usd;  // none: no cap
  std::optional<double> build_budget_usd;  // none: no cap
  // One line per setting that could not be read, with what is used instead.
  std::vector<std::string> errors;

  // "publish_gate=tests, 2 repair rounds, daily budget $5.00, per-build budget none".
  std::string describe() const;
};

// Reads the four settings. A value that cannot be read falls back on the safe side: publish_gate to
// tests, build_repair_rounds to 2, a budget to $0 (no build starts; every claude run is capped at
// nothing), with the reason in `errors`. Rounds are at most 10.
GateSettings parse_gate_settings(const std::string& publish_gate, const std::string& repair_rounds,
                                 const std::string& daily_budget_usd, const std::string& build_budget_usd);

// From the shared settings record.
GateSettings gate_settings();

std::string publish_gate_name(PublishGate gate);
// "$1.23"
std::string dollars(double amount);

// The agent's UTC clock: the system clock, unless QUORVANE_CLOCK_START (a UTC time,
// "YYYY-MM-DDTHH:MM:SSZ") is set, in which case it starts there when first read and runs at the
// pace of the time scale, so that a test can live through midnight in seconds.
std::chrono::system_clock::time_point utc_now();
// "YYYY-MM-DD" and "YYYY-MM-DDTHH:MM:SSZ" of a time.
std::string utc_day(std::chrono::system_clock::time_point t);
std::string utc_timestamp(std::chrono::system_clock::time_point t);
// The next 00:00 UTC after `t`.
std::chrono::system_clock::time_point next_utc_midnight(std::chrono::system_clock::time_point t);
// Parses "YYYY-MM-DDTHH:MM:SSZ"; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_timestamp(const std::string& text);

// What the ledger says was spent on `day` (UTC).
double spent_on(const std::filesystem::path& ledger, const std::string& day);

// When a daily budget is set and today's spend has reached it: the moment builds may start again.
std::optional<std::chrono::system_clock::time_point> daily_budget_pause(const GateSettings& settings,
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

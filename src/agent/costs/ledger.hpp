// The cost ledger: ledger.jsonl beside state.json, one JSON object per line for every model call,
// build, repair round and test run. Lines are only appended, each with one write(2), so that a crash
// leaves whole lines; a reader skips a line that does not parse (a torn last line of an older writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/costs/model_usage.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// What a ledger line counts, written on disk as its name.
enum class CostStage {
  spec,         // "spec": the project description from the Messages API
  build,        // "build": the coding CLI's build run
  repair,       // "repair": a repair round after failing tests
  test,         // "test": the project's own tests (no tokens)
  instruction,  // "instruction": a modification instruction's run
};
std::string_view cost_stage_name(CostStage stage);

// How a counted step ended, written on disk as its name.
enum class RunEnd {
  ok,               // "ok": exit 0 with a result object that is no error; tests that passed
  failed,           // "failed": anything else the project is to blame for
  budget,           // "budget": the per-run budget stopped it, or a cap of 0 kept it from starting
  api_unavailable,  // "api unavailable": the API refused the key or could not be reached
  timed_out,        // "timed out"
  not_found,        // "not found": no coding CLI to run
  not_started,      // "not started": the CLI or its sandbox could not start
  lost,             // "lost": stopped because the skill is no longer this instance's (a shared list)
};
std::string_view run_end_name(RunEnd end);

struct LedgerEntry {
  std::string time;     // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string skill;
  std::string project;  // empty before the project spec names it
  CostStage stage = CostStage::build;
  ModelUsage usage;     // tokens and cost; a test run has none
  std::int64_t duration_ms = 0;
  RunEnd outcome = RunEnd::ok;

  Json to_json() const;
};

// ledger.jsonl in the directory of `state_file`.
std::filesystem::path ledger_file_for(const std::filesystem::path& state_file);

// Appends one entry stamped with the agent's UTC clock to the ledger beside `state_file`.
void record_cost(const std::filesystem::path& state_file, const std::string& skill, const std::string& project,
                 CostStage stage, const ModelUsage& usage, std::int64_t duration_ms, RunEnd outcome);

// Appends one line; never throws (a ledger that cannot be written is logged, not fatal).
void append_ledger(const std::filesystem::path& file, const LedgerEntry& entry);

// The entries from byte `offset` on (0: all), in order; lines that are not whole JSON objects are skipped.
std::vector<Json> read_ledger(const std::filesystem::path& file, std::uintmax_t offset = 0);

struct CostFigures {
  double today_usd = 0;
  double all_time_usd = 0;
  std::int64_t input_tokens = 0;  // all time
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;

  void add(const Json& entry, bool today);
  Json to_json() const;
};

struct CostSummary {
  std::string day;  // the UTC day counted as today, "YYYY-MM-DD"
  std::vector<std::pair<std::string, CostFigures>> skills;  // in order of first appearance
  CostFigures total;

  Json to_json() const;
};

// Sums `entries` per skill and in total, counting as today those whose time falls on `day`.
CostSummary summarize_costs(const std::vector<Json>& entries, const std::string& day);

}  // namespace quorvane::agent

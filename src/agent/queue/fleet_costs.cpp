#include "agent/queue/fleet_costs.hpp"

#include <cstdint>
#include <optional>

#include "quorvane/db/pool.hpp"

namespace quorvane::agent {
namespace {

using db::Param;

std::string text_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string integer_of(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  return std::to_string(it != entry.end() && it->is_number() ? it->get<std::int64_t>() : 0);
}

std::string cost_of(const Json& entry) {
  const auto it = entry.find("cost_usd");
  return Json(it != entry.end() && it->is_number() ? it->get<double>() : 0.0).dump();
}

}  // namespace

FleetCosts::FleetCosts(db::Pool& pool, std::string owner) : pool_(pool), owner_(std::move(owner)) {}

void FleetCosts::record(const std::vector<Json>& entries, long long first_line) {
  if (entries.empty()) return;
  auto c = pool_.checkout();
  c->exec("BEGIN");
  try {
    long long line = first_line;
    for (const auto& entry : entries) {
      // Keyed by instance and ledger line: a batch sent again counts once, on the day it was written.
      const std::string written = text_of(entry, "time");
      c->exec("INSERT INTO skill_queue_costs (instance_id, skill, project, stage, cost_usd, input_tokens, "
              "output_tokens, cache_read_tokens, cache_creation_tokens, outcome, line_no, written_at) "
              "VALUES ($1, $2, $3, $4, $5::double precision, $6::bigint, $7::bigint, $8::bigint, $9::bigint, $10, "
              "$11::bigint, $12::timestamptz) ON CONFLICT (instance_id, line_no) DO NOTHING",
              {Param(owner_), Param(text_of(entry, "skill")), Param(text_of(entry, "project")),
               Param(text_of(entry, "stage").substr(0, 20)), Param(cost_of(entry)),
               Param(integer_of(entry, "input_tokens")), Param(integer_of(entry, "output_tokens")),
               Param(integer_of(entry, "cache_read_tokens")), Param(integer_of(entry, "cache_creation_tokens")),
               Param(text_of(entry, "outcome").substr(0, 40)), Param(std::to_string(line++)),
               written.empty() ? Param() : Param(written)});
    }
    c->exec("COMMIT");
  } catch (...) {
    try {
      c->exec("ROLLBACK");
    } catch (const std::exception&) {
      // The connection is gone: the server rolled back already.
    }
    throw;
  }
}

double FleetCosts::spent_today() {
  auto c = pool_.checkout();
  const auto rows = c->exec(
      "SELECT coalesce(sum(cost_usd), 0)::text FROM skill_queue_costs "
      "WHERE coalesce(written_at, recorded_at) >= date_trunc('day', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'");
  return std::stod(rows.rows.at(0).at(0).value_or("0"));
}

}  // namespace quorvane::agent

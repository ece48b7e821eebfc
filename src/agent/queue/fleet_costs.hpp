// The fleet's spend in PostgreSQL: every instance adds its cost ledger's lines to one table, and the
// daily budget is weighed against what all of them spent on the database's UTC day.
#pragma once

#include <string>
#include <vector>

#include "quorvane/json/json.hpp"

namespace quorvane::db {
class Pool;
}

namespace quorvane::agent {

class FleetCosts {
 public:
  FleetCosts(db::Pool& pool, std::string owner);

  // Adds ledger lines (as read_ledger gives them; the first is line `first_line` of the ledger) in
  // one transaction: all or none. A line the table holds already is skipped. Throws db::Error.
  void record(const std::vector<Json>& entries, long long first_line);
  // US dollars every instance spent on lines written since 00:00 UTC by the database's clock.
  // Throws db::Error.
  double spent_today();

 private:
  db::Pool& pool_;
  std::string owner_;
};

}  // namespace quorvane::agent

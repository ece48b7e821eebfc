// Creating the schema: every enum type, sequence, table and index that does not exist yet, parents
// before children, in one transaction. Existing objects are left as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quorvane/db/pool.hpp"

namespace quorvane::db {

// Creates what is missing in the connection's current schema and returns what it created, in order
// ("type bidstatus", "sequence project_ref_seq", "table customers", "index ix_customers_email").
std::vector<std::string> create_tables(Pool& pool);

// Each table of the schema with whether it exists in the current schema.
std::vector<std::pair<std::string, bool>> table_presence(Pool& pool);

}  // namespace quorvane::db

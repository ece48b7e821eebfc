// The operator command quorvane-db: "create-tables" creates what is missing and prints it, "check"
// reports the server version and which tables of the schema exist. Never prints a password.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "quorvane/db/pool.hpp"

namespace quorvane::db {

// args: the words after the program name. Returns the exit status: 0 done (check: every table
// present), 1 failed or tables missing, 2 wrong usage.
int run_command(const std::vector<std::string>& args, Pool& pool, std::ostream& out, std::ostream& err);

}  // namespace quorvane::db

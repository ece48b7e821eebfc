/*
 * Runs the two operator commands on a pool supplied by the caller. run_command checks the
 * arguments, hands over to create or check, and turns exceptions into a message and exit status 1.
 */
#include "quorvane/db/cli.hpp"

#include <ostream>

#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/schema.hpp"

namespace quorvane::db {

namespace {

const char* const USAGE = "usage: quorvane-db create-tables | check\n";

int create(Pool& pool, std::ostream& out) {
  auto created = create_tables(pool);
  // create_tables returns only after its COMMIT, so a run that fails there lists nothing as
  // created.
  for (const auto& what : created) out << "created " << what << "\n";
  if (created.empty()) {
    out << "nothing to create: the schema is complete\n";
  } else {
    out << "created " << created.size() << " objects\n";
  }
  return 0;
}

int check(Pool& pool, std::ostream& out) {
  out << "database: " << pool.describe() << "\n";
  {
    // The inner block releases this handle before table_presence checks out its own, so the
    // command holds one at a time.
    auto connection = pool.checkout();
    auto rows = connection->exec("SHOW server_version");
    out << "server version: " << rows.rows.at(0).at(0).value_or("") << "\n";
  }
  std::size_t present = 0;
  auto tables = table_presence(pool);
  for (const auto& [name, exists] : tables) {
    out << "table " << name << ": " << (exists ? "present" : "missing") << "\n";
    if (exists) ++present;
  }
  out << present << " of " << tables.size() << " tables present\n";
  return present == tables.size() ? 0 : 1;
}

}  // namespace

int run_command(const std::vector<std::string>& args, Pool& pool, std::ostream& out, std::ostream& err) {
  if (args.size() != 1 || (args[0] != "create-tables" && args[0] != "check")) {
    err << USAGE;
    return 2;
  }
  try {
    // The check above leaves just two possible words, so anything but `check` means create-tables.
    return args[0] == "check" ? check(pool, out) : create(pool, out);
  } catch (const std::exception& e) {
    // Connection errors carry host and port only; the URL in messages is redacted by the pool.
    err << "quorvane-db: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvane::db

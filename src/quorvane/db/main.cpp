// quorvane-db: wires the settings' database pool to the operator command.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "quorvane/db/cli.hpp"
#include "quorvane/db/engine.hpp"
#include "quorvane/version/version.hpp"

namespace {

const char* const HELP = R"(Usage: quorvane-db create-tables | check

Creates or checks the platform database's tables, with the fleet's shared skill list (skill_queue)
beside them.
  create-tables   creates every table, index and trigger that is missing (safe to run again)
  check           shows the server version and which tables are present
  --version       the shared library's version
  --help, -h      this text

Settings (environment, then .env in the working directory, then default):
  DATABASE_URL    postgresql://USER:PASSWORD@HOST:PORT/DATABASE (default:
                  postgresql://quorvane@localhost:5432/quorvane); the password is never shown
Exit status: 0 done (check: every table present), 1 failed or tables missing, 2 wrong usage.
)";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << HELP;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "quorvane-db " << quorvane::version << "\n";
    return 0;
  }
  try {
    return quorvane::db::run_command(args, quorvane::db::engine(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Settings errors (an unreadable .env) end up here.
    std::cerr << "quorvane-db: " << e.what() << "\n";
    return 1;
  }
}

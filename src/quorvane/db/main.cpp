// quorvane-db: wires the settings' database pool to the operator command.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "quorvane/db/cli.hpp"
#include "quorvane/db/engine.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return quorvane::db::run_command(args, quorvane::db::engine(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Settings errors (an unreadable .env) end up here.
    std::cerr << "quorvane-db: " << e.what() << "\n";
    return 1;
  }
}

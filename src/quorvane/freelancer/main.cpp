// quorvane-marketplace: wires the operator command to the process's arguments and streams.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "quorvane/freelancer/cli.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return quorvane::freelancer::run_marketplace_command(args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // Settings errors (an unreadable .env) end up here.
    std::cerr << "quorvane-marketplace: " << e.what() << "\n";
    return 1;
  }
}

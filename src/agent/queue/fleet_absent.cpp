// The plain agent's side of the fleet seam: it carries no database client, so when the list is shared
// it becomes portfolio-agent-fleet, installed beside it.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "agent/queue/fleet.hpp"

namespace quorvane::agent {

std::unique_ptr<Fleet> open_fleet(const std::string&, const std::string&) {
  throw std::logic_error(std::string("skill_queue=postgres needs ") + FLEET_PROGRAM + ", not this program");
}

void hand_over_to_fleet(char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("skill_queue=postgres: cannot find this program's directory: " + ec.message());
  const std::string program = (self.parent_path() / FLEET_PROGRAM).string();
  argv[0] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), argv);
  throw std::runtime_error("skill_queue=postgres: cannot run " + program + ": " + std::strerror(errno));
}

FleetDatabase probe_fleet_database(const std::string&) {
  return {false, {}, std::string("skill_queue=postgres needs ") + FLEET_PROGRAM};
}

int print_fleet_status(bool, std::ostream&, std::ostream& err) {
  err << "skill_queue=postgres needs " << FLEET_PROGRAM << "\n";
  return 1;
}

int print_fleet_skill(const std::string&, bool, std::ostream&, std::ostream& err) {
  return print_fleet_status(false, err, err);
}

int steer_fleet_skill(const std::string&, const std::string&, std::ostream&, std::ostream& err) {
  return print_fleet_status(false, err, err);
}

}  // namespace quorvane::agent

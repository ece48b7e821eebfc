// A fleet instance as systemd configures it: `--status NAME` reads the template unit
// portfolio-agent@.service (and its drop-ins) for the instance NAME and takes on the environment and
// working directory the service would get, so that the operator sees that instance's directory and its
// database without setting anything by hand.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::agent {

inline constexpr const char* FLEET_UNIT_NAME = "portfolio-agent@.service";

struct InstanceConfiguration {
  std::vector<std::filesystem::path> files;                     // the unit, then its drop-ins, as read
  std::vector<std::pair<std::string, std::string>> environment;  // Environment=, then EnvironmentFile= in order
  std::string working_directory;                                 // empty: none given
};

// The template unit: QUORVANE_FLEET_UNIT when set, else the operator's copy in /etc/systemd/system,
// else the one the build names (the package's under /lib/systemd/system). Throws std::runtime_error
// when none exists.
std::filesystem::path fleet_unit_file();

// The configuration of instance `name` from the template `unit`, its drop-ins beside it and in
// /etc/systemd/system (portfolio-agent@.service.d/ and portfolio-agent@NAME.service.d/), with %i, %I,
// %n, %N, %p, %H and %% expanded. Throws std::invalid_argument for a name that is not plain and
// std::runtime_error for a unit or environment file that cannot be read (a mandatory one).
InstanceConfiguration read_instance_configuration(const std::string& name, const std::filesystem::path& unit,
                                                  std::string_view hostname);

// Makes this process see what instance `name` sees under its unit: the settings and the agent's own
// variables of the caller's environment are dropped, the unit's are set, and the working directory is
// the unit's (when it exists yet). Call before the settings are first read.
void apply_instance_configuration(const std::string& name);

}  // namespace quorvane::agent

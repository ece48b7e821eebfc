// What the coding CLI does in each case the agent depends on, as one table, and a check of a CLI
// against it: every case is run by scripts/record-coding-cli (the build sandbox's way of starting
// the CLI, against the scripted loopback Messages API server of this directory).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing::contract {

// Which stand-in a case's knob is for.
enum class Cli { test_standin, devstack_standin, real };

// Runs every case of the table against `cli`, which says it is `version`, and checks each outcome:
// exit code, stderr, stdout or the result object's subtype, flags, reason and the keys the agent reads.
void check_cli(const std::filesystem::path& cli, Cli which, std::string_view version);

}  // namespace quorvane::testing::contract

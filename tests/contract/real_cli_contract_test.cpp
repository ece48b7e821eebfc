// The installed real coding CLI against the table its stand-ins are held to: a new release that
// changes what the agent reads fails here. Fails, never skips, where the CLI is missing.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "contract_cases.hpp"

namespace quorvane::testing::contract {
namespace {

TEST(CodingCliContract, RealCliKeepsTheContract) {
  const char* set = std::getenv("QUORVANE_REAL_CLAUDE");
  const std::string cli = set && *set ? set : "/opt/quorvane/claude-code-2.1.328/claude";
  ASSERT_EQ(::access(cli.c_str(), X_OK), 0)
      << "the real coding CLI is not installed at " << cli
      << " (scripts/setup installs it there; QUORVANE_REAL_CLAUDE names another place)";
  check_cli(cli, Cli::real);
}

}  // namespace
}  // namespace quorvane::testing::contract

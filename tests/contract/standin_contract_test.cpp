// Both stand-ins of the coding CLI (the test one, driven by its knobs, and the stack's) against the
// table of what the real CLI does; they say they are the newest tested version.
#include <gtest/gtest.h>

#include "contract_cases.hpp"
#include "quorvane/coding_cli_versions.hpp"

namespace quorvane::testing::contract {
namespace {

TEST(CodingCliContract, TestStandInActsAsTheRealCli) {
  check_cli(QUORVANE_TEST_CLAUDE, Cli::test_standin, CODING_CLI_TESTED_VERSIONS.back());
}

TEST(CodingCliContract, StackStandInActsAsTheRealCli) {
  check_cli(QUORVANE_DEVSTACK_CLAUDE, Cli::devstack_standin, CODING_CLI_TESTED_VERSIONS.back());
}

}  // namespace
}  // namespace quorvane::testing::contract

// Both stand-ins of the coding CLI (the test one, driven by its knobs, and the stack's) against the
// table of what the real CLI does.
#include <gtest/gtest.h>

#include "contract_cases.hpp"

namespace quorvane::testing::contract {
namespace {

TEST(CodingCliContract, TestStandInActsAsTheRealCli) { check_cli(QUORVANE_TEST_CLAUDE, Cli::test_standin); }

TEST(CodingCliContract, StackStandInActsAsTheRealCli) { check_cli(QUORVANE_DEVSTACK_CLAUDE, Cli::devstack_standin); }

}  // namespace
}  // namespace quorvane::testing::contract

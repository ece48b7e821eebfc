// Every tested version of the real coding CLI (coding-cli-versions.txt), installed by scripts/setup in
// /opt/quorvane/claude-code-<version>/, against the table its stand-ins are held to: a new release
// that changes what the agent reads fails here. Fails, never skips, where a version is missing.
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "contract_cases.hpp"
#include "quorvane/coding_cli_versions.hpp"

namespace quorvane::testing::contract {
namespace {

class RealCli : public ::testing::TestWithParam<std::string_view> {};

TEST_P(RealCli, KeepsTheContract) {
  const std::string version(GetParam());
  const std::string cli = "/opt/quorvane/claude-code-" + version + "/claude";
  ASSERT_EQ(::access(cli.c_str(), X_OK), 0)
      << "the real coding CLI " << version << " is not installed at " << cli << " (scripts/setup installs it there)";
  check_cli(cli, Cli::real, version);
}

INSTANTIATE_TEST_SUITE_P(CodingCliContract, RealCli, ::testing::ValuesIn(CODING_CLI_TESTED_VERSIONS),
                         [](const ::testing::TestParamInfo<std::string_view>& tested) {
                           std::string name = "v" + std::string(tested.param);
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace quorvane::testing::contract

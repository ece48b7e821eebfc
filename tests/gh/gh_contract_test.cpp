// gh's contract: one table of cases (scripts/record-gh) run against the real gh and the stack's
// stand-in gh, each compared with what the real gh 2.23 printed and exited with
// (tests/fixtures/gh-2.23).
#include <gtest/gtest.h>

#include "gh_world.hpp"
#include "support/program.hpp"

namespace quorvane::testing {
namespace {

ProgramResult record(const std::string& gh, bool standin, const std::string& cases = {}) {
  std::vector<std::string> argv = {QUORVANE_RECORD_GH, "--gh", gh, "--devstack", QUORVANE_DEVSTACK_BINARY, "--compare",
                                   QUORVANE_GH_RECORDS};
  if (standin) argv.push_back("--standin");
  if (!cases.empty()) {
    argv.push_back("--cases");
    argv.push_back(cases);
  }
  TempDir out{"quorvane-gh-contract"};
  argv.push_back(out.path().string());
  ProgramOptions options;
  options.env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TMPDIR=" + out.path().string()};
  options.limit = std::chrono::seconds(120);
  return run_program(argv, options);
}

TEST(GhContract, RealGhPrintsWhatWasRecorded) {
  const auto run = record(real_gh().string(), false);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST(GhContract, StandinGhPrintsWhatTheRealOneDid) {
  // Every case but a refused token at sign-in, which the stand-in does not know.
  const auto run = record(QUORVANE_STANDIN_GH, true,
                          "auth-status,create-new,create-exists,create-exists-by-422,create-bad-credentials,"
                          "create-rate-limited,create-server-error,create-absolute-git-dir");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

}  // namespace
}  // namespace quorvane::testing

// The library's programs run the install check before their own main, with no call of their own: a
// process whose trust store is missing (the http component) ends with the check's one line and
// status 1, whichever program it is; with the component back the same program starts normally.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvane/version/version.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

testing::ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv, {.env = env, .cwd = cwd});
}

struct Case {
  const char* name;
  std::string program;
  std::vector<std::string> args;
};

const std::vector<Case>& programs() {
  static const std::vector<Case> cases = {
      {"settings", QUORVANE_SETTINGS_BIN, {}},
      {"db", QUORVANE_DB_BIN, {"check"}},
      {"marketplace", QUORVANE_MARKETPLACE_BIN, {"--help"}},
  };
  return cases;
}

TEST(InstallRun, EveryProgramStopsBeforeItsMainWhenAComponentIsMissing) {
  testing::TempDir dir;
  const std::string missing = (dir / "no-such-trust-store").string();
  const std::string expected =
      "quorvane-shared v" + std::string(version) + ": missing dependencies: http\n";
  for (const auto& c : programs()) {
    SCOPED_TRACE(c.name);
    // DATABASE_URL would let quorvane-db reach its own work; the check must stop it first.
    const auto outcome = run_program(c.program, c.args,
                                     {"ASAN_OPTIONS=detect_leaks=0", "SSL_CERT_FILE=" + missing,
                                      "SSL_CERT_DIR=" + missing, "DATABASE_URL=postgresql://127.0.0.1:9/none"},
                                     dir.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, expected);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(InstallRun, ProgramStartsWhenEveryComponentIsThere) {
  testing::TempDir dir;
  const auto outcome = run_program(QUORVANE_SETTINGS_BIN, {}, {"ASAN_OPTIONS=detect_leaks=0"}, dir.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err.find("missing dependencies"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.out, "");
}

}  // namespace
}  // namespace quorvane

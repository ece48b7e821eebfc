// The library's programs run the install check before their own main, with no call of their own: a
// process whose trust store is missing (the http component) ends with the check's one line and
// status 1, whichever program it is; with the component back the same program starts normally.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/version/version.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::filesystem::path& cwd) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome outcome;
  outcome.out = drain(out_pipe[0]);  // small outputs: reading one after the other cannot block
  outcome.err = drain(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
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

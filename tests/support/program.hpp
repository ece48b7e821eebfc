// Runs a program to its end and keeps what it wrote, with exactly the environment given: nothing of
// the test's own environment passes unless the test names it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

struct ProgramOptions {
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
  std::filesystem::path cwd = ".";
  bool merge_err = false;                   // standard error into `out`, in the order written
  std::chrono::seconds limit{60};           // killed after this
};

struct ProgramResult {
  int status = -1;  // the exit status; -1 when it did not start, was killed or reached its limit
  std::string out;
  std::string err;
  std::chrono::steady_clock::duration took{};
};

// `argv[0]` is the program's path (no PATH search).
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace quorvane::testing

// Child processes: a program run from an argument vector (never through a shell), found through the
// search path, in a working directory, with the agent's environment plus overrides, its standard
// output and standard error captured separately and decoded as UTF-8 text (CR LF and lone CR become
// LF; malformed bytes become U+FFFD), and an optional time-out. Only the tail of each stream is kept
// (Options::capture_limit, 1 MiB by default): callers use the last few thousand characters.
//
// run() is synchronous on purpose: the caller, and with it the event loop, waits for the child.
// The child leads a process group of its own, so a time-out can kill everything it started.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::process {

using Duration = std::chrono::steady_clock::duration;

// Every failure to run a program to its end.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program could not be found (not on the search path, or a path that does not exist).
class ProgramNotFound : public Error {
 public:
  using Error::Error;
};

// The program could not be started for another reason: the working directory is missing or not a
// directory, the program may not be executed, the system refused a pipe or a process.
class StartError : public Error {
 public:
  using Error::Error;
};

// The time-out ran out; the child's process group was killed and the child reaped. Its output is lost.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The cancel check said stop: the child's process group was killed and the child reaped.
class Cancelled : public Error {
 public:
  using Error::Error;
};

struct Options {
  // Working directory of the child; empty keeps the agent's own.
  std::filesystem::path cwd;
  // Variables set in the child's environment, replacing values inherited from the agent.
  std::vector<std::pair<std::string, std::string>> env;
  // True: the child gets `env` alone, nothing inherited (for children that must not see the agent's
  // credentials).
  bool clear_env = false;
  // Measured from the start; none waits for as long as the child runs.
  std::optional<Duration> timeout;
  // After the child has exited, how long to keep reading output that its own children (still
  // holding the pipes) write. Reading ends earlier once both pipes are closed or the group is gone.
  Duration exit_grace = std::chrono::seconds(2);
  // Bytes kept per stream: the last ones written; older output is dropped as it arrives.
  std::size_t capture_limit = std::size_t{1} << 20;
  // Standard input read from this file instead of the agent's own.
  std::filesystem::path stdin_file;
  // Standard output written byte for byte to this file (created or truncated) instead of captured:
  // for output that is not text or is too large to keep in memory. Result::out is then empty.
  std::filesystem::path stdout_file;
  // A descriptor of the caller's (above 2) the program gets as its descriptor 3, e.g. for a status
  // it writes there; -1 for none.
  int pass_fd = -1;
};

struct Result {
  // Exit status, or the negative number of the signal that ended the child.
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (searched on the child's PATH unless it holds a "/") with argv as its arguments.
// Standard input is the agent's own. Throws ProgramNotFound, StartError or TimeoutError.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Called whenever a signal interrupts a blocking wait of run(); the wait then goes on and the child
// keeps running. The agent logs its shutdown line from here at once.
void set_interrupt_hook(std::function<void()> hook);

// Asked before a child starts and at least every 100 ms while it runs; when it answers true, run()
// starts none or kills the child's process group, and throws Cancelled. Empty: children run to
// their end or time-out.
void set_cancel_check(std::function<bool()> check);

}  // namespace quorvane::process

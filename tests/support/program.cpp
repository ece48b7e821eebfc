/*
 * Spawns a program with its output sent to temporary files, polls until it exits or is killed at
 * the limit, then reads the files back. The result starts out as a failure with status -1, which
 * the early returns hand back unchanged.
 */
#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace quorvane::testing {

ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramResult result;
  if (argv.empty()) return result;
  // posix_spawn takes pointers to mutable characters, so the strings are copied, and the copies
  // must outlive the call without being resized.
  std::vector<std::string> words = argv;
  std::vector<std::string> entries = options.env;
  std::vector<char*> args;
  std::vector<char*> envp;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Files rather than pipes: a chatty program never blocks on a reader that is waiting for it.
  const TempDir outputs("quorvane-program");
  const std::string out = (outputs / "out").string();
  const std::string err = (outputs / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in order: descriptor 1 already points at the file here, so 2 shares its
  // offset and the two streams interleave.
  if (options.merge_err) posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return result;

  int status = 0;
  bool killed = false;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    // After the kill the loop goes on until waitpid reaps the child, leaving no zombie.
    if (!killed && std::chrono::steady_clock::now() - started > options.limit) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.took = std::chrono::steady_clock::now() - started;
  // Exit code 3 gives 3; death by a signal gives -1.
  result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_file(out);
  if (!options.merge_err) result.err = read_file(err);
  return result;
}

}  // namespace quorvane::testing

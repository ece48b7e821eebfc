/*
 * Starts the coding tool and other commands for a project, inside bwrap or directly, as one
 * process-wide setup decides. configure_coding_tool chooses the sandbox and the paths to hide and
 * stores them; run_sandboxed takes a copy for each run, so configuration has to come before the
 * first run. Both modes use the same reduced environment, time-out and capture limit. An unusable
 * sandbox raises SandboxError and does not fall back to a direct run.
 */
#include "agent/coding_tool.hpp"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "agent/child_env.hpp"
#include "quorvane/config/environment.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

// Guards setup_slot; both accessors below take it before touching the setup.
std::mutex& setup_mutex() {
  static std::mutex m;
  return m;
}

CodingToolSetup& setup_slot() {
  static CodingToolSetup setup;
  return setup;
}

// The last entry wins when a name occurs twice, and a missing name gives an empty string.
std::string variable(const config::Environment& env, std::string_view name) {
  std::string value;
  for (const auto& [k, v] : env)
    if (k == name) value = v;
  return value;
}

}  // namespace

void set_coding_tool_setup(CodingToolSetup setup) {
  std::lock_guard lock(setup_mutex());
  setup_slot() = std::move(setup);
}

// Returns a copy made under the lock, so a run keeps one consistent setup even if another is
// stored meanwhile.
CodingToolSetup coding_tool_setup() {
  std::lock_guard lock(setup_mutex());
  return setup_slot();
}

void configure_coding_tool(const std::vector<fs::path>& agent_dirs, const std::string& build_sandbox) {
  const config::Environment env = config::process_environment();
  std::string setting = text::ascii_lower(build_sandbox);
  // An unknown value such as "none" falls to bwrap, so a typing error cannot switch the sandbox
  // off. An empty setting is passed on for choose_sandbox to decide.
  if (!setting.empty() && setting != "off" && setting != "bwrap") {
    logger().error("build_sandbox must be bwrap or off, not '{}': using bwrap", build_sandbox);
    setting = "bwrap";
  }
  CodingToolSetup setup;
  // bwrap is a system program: its package's place counts even when the service's PATH is narrow.
  std::string search = variable(env, "PATH");
  // The colon is added only after a non-empty PATH, since an empty entry in a search path means
  // the current directory.
  search += search.empty() ? "/usr/bin:/bin" : ":/usr/bin:/bin";
  setup.sandbox = choose_sandbox(setting, search);
  setup.layout.home = variable(env, "HOME");
  setup.layout.hidden_dirs = agent_dirs;
  std::error_code ec;
  // Resolved against the agent's working directory at configuration time; a later change of
  // directory does not move it.
  setup.layout.hidden_files = {fs::current_path(ec) / ".env"};

  if (setup.sandbox.mode == SandboxMode::off) {
    logger().warning("Build sandbox: off ({})", setup.sandbox.reason);
  } else if (setup.sandbox.usable) {
    logger().info("Build sandbox: bwrap ({})", setup.sandbox.reason);
  } else {
    logger().error("Build sandbox: bwrap cannot start ({}); builds and instructions will fail",
                   setup.sandbox.reason);
  }
  set_coding_tool_setup(std::move(setup));
}

// argv must not be empty, and it is taken by value because its first element may be replaced by a
// full path.
process::Result run_sandboxed(const fs::path& project_dir, std::vector<std::string> argv, process::Duration timeout,
                              std::size_t capture_limit) {
  const CodingToolSetup setup = coding_tool_setup();
  const config::Environment env = coding_tool_environment(config::process_environment(), process_withheld_values());

  process::Options options;
  options.cwd = project_dir;
  // The child inherits nothing, so it sees only the variables in env.
  options.clear_env = true;
  options.env = env;
  options.timeout = timeout;
  options.capture_limit = capture_limit;

  if (setup.sandbox.mode == SandboxMode::off) return process::run(argv, options);

  if (!setup.sandbox.usable) throw SandboxError("Build sandbox (bwrap) cannot start: " + setup.sandbox.reason);
  // Looked up outside, so that a missing tool reads as such and not as a sandbox failure.
  if (argv.front().find('/') == std::string::npos) {
    // Searched with the child's PATH, not the agent's, so the program found is the one the child's
    // environment names.
    const auto program = find_program(argv.front(), variable(env, "PATH"));
    if (!program) throw process::ProgramNotFound("program not found: " + argv.front());
    argv.front() = program->string();
  }
  // An empty .git that the tool cannot fill: the repository the agent makes later is its own.
  std::error_code ec;
  if (!fs::exists(project_dir / ".git", ec)) fs::create_directory(project_dir / ".git", ec);
  const auto result = process::run(sandboxed_argv(setup.sandbox.bwrap, setup.layout, project_dir, argv, env), options);
  // bwrap reports its own failures as "bwrap: ..." with status 1 before the tool runs.
  if (result.exit_code == 1 && result.err.rfind("bwrap: ", 0) == 0) {
    throw SandboxError("Build sandbox (bwrap) could not start: " + result.err.substr(0, result.err.find('\n')));
  }
  return result;
}

// Puts the program name before the arguments; a bare "claude" is then looked up on PATH.
process::Result run_coding_tool(const fs::path& project_dir, const std::vector<std::string>& args,
                                process::Duration timeout) {
  std::vector<std::string> argv = {"claude"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_sandboxed(project_dir, std::move(argv), timeout);
}

}  // namespace quorvane::agent

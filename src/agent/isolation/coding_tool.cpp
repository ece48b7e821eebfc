#include "agent/isolation/coding_tool.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "agent/isolation/child_env.hpp"
#include "agent/isolation/git.hpp"
#include "quorvane/config/environment.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

std::string variable(const config::Environment& env, std::string_view name) {
  std::string value;
  for (const auto& [k, v] : env)
    if (k == name) value = v;
  return value;
}

void set_variable(config::Environment& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(name, value);
}

// Directories, regular files and links of `from` as they are; anything else is left out.
void copy_tree(const fs::path& from, const fs::path& to) {
  const auto status = fs::symlink_status(from);
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to);
  } else if (fs::is_directory(status)) {
    fs::create_directory(to);
    fs::permissions(to, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(from)) copy_tree(entry.path(), to / entry.path().filename());
  } else if (fs::is_regular_file(status)) {
    fs::copy_file(from, to);
  }
}

// Claude's sign-in file, which it may renew during a run: the one thing a run hands back.
constexpr const char* kSignIn = ".credentials.json";
constexpr std::uintmax_t kSignInLimit = 1 << 20;

// One run's private directory below the run root: a home made from the operator's copy of claude's
// settings and sign-in (~/.claude, ~/.claude.json), and room for a scratch project. Removed at the end,
// so that nothing a run writes there reaches the next one.
class RunHome {
 public:
  RunHome(const fs::path& run_root, const fs::path& operator_home) : operator_home_(operator_home) {
    const fs::path root = run_root.empty() ? fs::temp_directory_path() : run_root;
    try {
      if (!run_root.empty() && !fs::exists(root)) {
        fs::create_directories(root);
        made_root_ = root;
        fs::permissions(root, fs::perms::owner_all);
        // Made by root (a --check run by hand), it still belongs to whoever owns the agent's directory.
        struct stat parent {};
        if (::geteuid() == 0 && ::stat(root.parent_path().c_str(), &parent) == 0 && parent.st_uid != 0 &&
            ::chown(root.c_str(), parent.st_uid, parent.st_gid) != 0)
          throw std::system_error(errno, std::generic_category(), "chown " + root.string());
      }
      std::string pattern = (root / "run-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
      dir_ = pattern;
      fs::create_directory(home());
      fs::permissions(home(), fs::perms::owner_all);
      if (!operator_home_.empty()) {
        for (const char* own : {".claude", ".claude.json"}) {
          std::error_code ec;
          if (fs::exists(fs::symlink_status(operator_home_ / own, ec))) copy_tree(operator_home_ / own, home() / own);
        }
      }
    } catch (const std::exception& e) {
      if (!dir_.empty()) remove_tree(dir_);
      remove_made_root();
      throw SandboxError(fmt::format("Build sandbox (bwrap) could not start: cannot prepare the sandbox home in {}: {}",
                                     root.string(), e.what()));
    }
  }
  ~RunHome() {
    remove_tree(dir_);
    remove_made_root();
  }
  RunHome(const RunHome&) = delete;
  RunHome& operator=(const RunHome&) = delete;

  fs::path home() const { return dir_ / "home"; }
  const fs::path& dir() const { return dir_; }

  // A renewed sign-in goes back to the operator's copy; settings, hooks and transcripts do not.
  void keep_sign_in() const {
    if (operator_home_.empty()) return;
    std::error_code ec;
    const fs::path renewed = home() / ".claude" / kSignIn;
    const fs::path kept = operator_home_ / ".claude" / kSignIn;
    if (!fs::is_regular_file(fs::symlink_status(renewed, ec)) || fs::file_size(renewed, ec) > kSignInLimit) return;
    if (!fs::is_directory(fs::symlink_status(operator_home_ / ".claude", ec))) return;
    std::ifstream in(renewed, std::ios::binary);
    const std::string fresh{std::istreambuf_iterator<char>(in), {}};
    std::ifstream old_in(kept, std::ios::binary);
    const std::string old{std::istreambuf_iterator<char>(old_in), {}};
    if (fresh.empty() || fresh == old) return;
    const fs::path part = kept.string() + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << fresh;
      if (!out.flush()) {
        logger().warning("Cannot keep claude's renewed sign-in in {}", kept.string());
        fs::remove(part, ec);
        return;
      }
    }
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
    fs::rename(part, kept, ec);
    if (ec) {
      logger().warning("Cannot keep claude's renewed sign-in in {}: {}", kept.string(), ec.message());
      fs::remove(part, ec);
    }
  }

 private:
  // The run root, left as it was found: one made here goes again once empty, so that --check changes
  // nothing in the agent's directory.
  void remove_made_root() const {
    std::error_code ec;
    if (!made_root_.empty()) fs::remove(made_root_, ec);
  }

  fs::path operator_home_;
  fs::path dir_;
  fs::path made_root_;
};

// Where the run's home appears inside: at the service user's home when it is a directory of its own,
// otherwise in the private /tmp.
fs::path sandbox_home(const fs::path& home) {
  std::error_code ec;
  if (!home.empty() && home.is_absolute() && fs::is_directory(home, ec) && fs::weakly_canonical(home, ec) != "/")
    return home;
  return "/tmp/home";
}

// The first line of bwrap's own complaint, when the sandbox did not start.
std::optional<std::string> bwrap_failure(const process::Result& result) {
  if (result.exit_code != 1 || result.err.rfind("bwrap: ", 0) != 0) return std::nullopt;
  return result.err.substr(0, result.err.find('\n'));
}

process::Result run_in(const CodingToolSetup& setup, const fs::path& project_dir, std::vector<std::string> argv,
                       process::Duration timeout, RunHome* given_home,
                       std::size_t capture_limit = std::size_t{1} << 20) {
  config::Environment env = coding_tool_environment(config::process_environment(), process_withheld_values());
  process::Options options;
  options.cwd = project_dir;
  options.clear_env = true;
  options.timeout = timeout;
  options.capture_limit = capture_limit;
  if (setup.sandbox.mode == SandboxMode::off) {
    options.env = std::move(env);
    return process::run(argv, options);
  }
  if (!setup.sandbox.usable) throw SandboxError("Build sandbox (bwrap) cannot start: " + setup.sandbox.reason);
  // Looked up outside, so that a missing program reads as such and not as a sandbox failure.
  const auto program = find_program(argv.front(), variable(env, "PATH"));
  if (!program) throw process::ProgramNotFound("program not found: " + argv.front());
  argv.front() = program->string();
  // The agent makes the repository before a build; where there is none, an empty, read-only .git keeps
  // the build from planting one that git would later take for the project's.
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(project_dir / ".git", ec))) fs::create_directory(project_dir / ".git", ec);

  std::optional<RunHome> own_home;
  if (!given_home) given_home = &own_home.emplace(setup.layout.run_root, setup.layout.home);
  SandboxRun run;
  run.project_dir = project_dir;
  run.home_source = given_home->home();
  run.home = sandbox_home(setup.layout.home);
  set_variable(env, "HOME", run.home.string());
  run.command = std::move(argv);
  run.env = env;
  run.as_root = ::geteuid() == 0;
  options.env = std::move(env);
  const auto result = process::run(sandboxed_argv(setup.sandbox.bwrap, setup.layout, run), options);
  if (const auto failure = bwrap_failure(result)) throw SandboxError("Build sandbox (bwrap) could not start: " + *failure);
  given_home->keep_sign_in();
  return result;
}

}  // namespace

std::optional<std::string> probe_sandbox(const fs::path& bwrap, const SandboxLayout& layout) {
  CodingToolSetup setup{{SandboxMode::bwrap, true, bwrap, {}}, layout};
  try {
    RunHome home(layout.run_root, layout.home);
    const fs::path project = home.dir() / "project";
    fs::create_directory(project);
    // The project must be writable in there, as a build's is.
    const auto result = run_in(setup, project, {"/bin/sh", "-c", ": >.sandbox-probe"}, std::chrono::seconds(20), &home);
    if (result.exit_code == 0) return std::nullopt;
    std::string why = result.err.substr(0, result.err.find('\n'));
    if (why.empty()) why = fmt::format("exit {}", result.exit_code);
    return "bwrap cannot run: " + why;
  } catch (const SandboxError& e) {
    std::string why = e.what();
    const std::string prefix = "Build sandbox (bwrap) could not start: ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return "bwrap cannot run: " + why;
  } catch (const std::exception& e) {
    return "bwrap cannot run: " + std::string(e.what());
  }
}

AgentPlaces agent_places(const fs::path& base_dir, const fs::path& projects_dir, const fs::path& state_file) {
  return {{base_dir, projects_dir, state_file.parent_path()}, state_file.parent_path() / "sandbox-runs"};
}

CodingToolSetup plan_coding_tool(const std::vector<fs::path>& agent_dirs, const fs::path& run_root,
                                 const std::string& build_sandbox) {
  const config::Environment env = config::process_environment();
  std::string setting = text::ascii_lower(build_sandbox);
  if (!setting.empty() && setting != "off" && setting != "bwrap") {
    logger().error("build_sandbox must be bwrap or off, not '{}': using bwrap", build_sandbox);
    setting = "bwrap";
  }
  CodingToolSetup setup;
  setup.layout.home = variable(env, "HOME");
  setup.layout.hidden_dirs = agent_dirs;
  std::error_code ec;
  setup.layout.hidden_files = {fs::current_path(ec) / ".env"};
  setup.layout.run_root = run_root;
  // bwrap is a system program: its package's place counts even when the service's PATH is narrow.
  std::string search = variable(env, "PATH");
  search += search.empty() ? "/usr/bin:/bin" : ":/usr/bin:/bin";
  setup.sandbox = choose_sandbox(setting, search, [&](const fs::path& bwrap) { return probe_sandbox(bwrap, setup.layout); });
  return setup;
}

CodingToolSetup configure_coding_tool(const std::vector<fs::path>& agent_dirs, const fs::path& run_root,
                                      const std::string& build_sandbox) {
  CodingToolSetup setup = plan_coding_tool(agent_dirs, run_root, build_sandbox);
  if (setup.sandbox.mode == SandboxMode::off) {
    logger().warning("Build sandbox: off ({})", setup.sandbox.reason);
  } else if (setup.sandbox.usable) {
    logger().info("Build sandbox: bwrap ({})", setup.sandbox.reason);
  } else {
    logger().error("Build sandbox: bwrap cannot start ({}); builds and instructions will fail. Fix: {}",
                   setup.sandbox.reason, sandbox_remedy(setup.sandbox.reason));
  }
  return setup;
}

process::Result run_sandboxed(const CodingToolSetup& tool, const fs::path& project_dir, std::vector<std::string> argv,
                              process::Duration timeout, std::size_t capture_limit) {
  if (argv.empty()) throw process::ProgramNotFound("program not found: (none)");
  return run_in(tool, project_dir, std::move(argv), timeout, nullptr, capture_limit);
}

process::Result run_coding_tool(const CodingToolSetup& tool, const fs::path& project_dir,
                                const std::vector<std::string>& args, process::Duration timeout) {
  std::vector<std::string> argv = {"claude"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_sandboxed(tool, project_dir, std::move(argv), timeout);
}

}  // namespace quorvane::agent

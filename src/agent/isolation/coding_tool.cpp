#include "agent/isolation/coding_tool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/egress/gateway.hpp"
#include "agent/isolation/build_network.hpp"
#include "agent/isolation/build_user.hpp"
#include "agent/isolation/child_env.hpp"
#include "agent/isolation/git.hpp"
#include "agent/isolation/teardown.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/config/environment.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get(COMPONENT); }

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

// Claude's sign-in file, which it may renew during a run: the one thing a run hands back. A real one
// is a few hundred bytes of JSON.
constexpr const char* kSignIn = ".credentials.json";
constexpr std::size_t kSignInLimit = 16 * 1024;

// The directory above a build's own, while the build runs: no other user may reach what the build
// leaves there (a set-user-ID copy of a shell, say). Root's goes to the build user's group alone.
void close_to_others(const fs::path& dir, std::optional<gid_t> build_group) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "stat " + dir.string());
  // Not the system's shared directories (/tmp and the like), nor one of someone else's.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX) != 0 || dir == "/") return;
  const mode_t mode = build_group ? 0710 : (st.st_mode & 0700);
  if ((build_group && st.st_gid != *build_group && ::chown(dir.c_str(), st.st_uid, *build_group) != 0) ||
      ((st.st_mode & 07777) != mode && ::chmod(dir.c_str(), mode) != 0))
    throw std::system_error(errno, std::generic_category(), "chmod " + dir.string());
}

// A descriptor closed with the object.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The directory `name` in `dir`, never through a link.
int open_dir_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `text` is a sign-in as claude writes it: a JSON object with an OAuth access token.
bool is_sign_in(const std::string& text) {
  try {
    const Json doc = json::parse(text);
    if (!doc.is_object()) return false;
    const auto oauth = doc.find("claudeAiOauth");
    if (oauth == doc.end() || !oauth->is_object()) return false;
    const auto token = oauth->find("accessToken");
    return token != oauth->end() && token->is_string() && !token->get<std::string>().empty();
  } catch (const std::exception&) {
    return false;
  }
}

// Every key of `doc` as a path ("claudeAiOauth.expiresAt"), objects walked into.
void key_paths(const Json& doc, const std::string& prefix, std::vector<std::pair<std::string, const Json*>>& out) {
  if (!doc.is_object()) return;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    out.emplace_back(path, &*it);
    key_paths(*it, path, out);
  }
}

// Whether a key names whom a sign-in belongs to.
bool identity_key(const std::string& path) {
  const std::string name = text::ascii_lower(path.substr(path.rfind('.') + 1));
  for (const char* part : {"account", "organization", "organisation", "email", "user"})
    if (name.find(part) != std::string::npos) return true;
  return name == "clientid" || name == "subject";
}

std::optional<double> expiry_of(const Json& doc) {
  const auto oauth = doc.find("claudeAiOauth");
  if (oauth == doc.end() || !oauth->is_object()) return std::nullopt;
  const auto at = oauth->find("expiresAt");
  if (at == oauth->end() || !at->is_number()) return std::nullopt;
  return at->get<double>();
}

// The sign-in the run left in `home`, when it is a small regular file of `owner`'s with no other name,
// reached without following any link, that parses as a sign-in; otherwise nothing (and why).
std::optional<std::string> renewed_sign_in(const fs::path& home, uid_t owner, std::string& why) {
  const Fd top(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return std::nullopt;
  const Fd claude(open_dir_at(top.fd, ".claude"));
  if (claude.fd < 0) {
    if (errno != ENOENT) why = "~/.claude is not a directory";
    return std::nullopt;
  }
  const Fd file(::openat(claude.fd, kSignIn, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd < 0) {
    if (errno != ENOENT) why = fmt::format("~/.claude/{} cannot be opened as a file", kSignIn);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != owner ||
      st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kSignInLimit) {
    why = fmt::format("~/.claude/{} is not a small file of the run's own", kSignIn);
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (::read(file.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
  if (!is_sign_in(text)) {
    why = fmt::format("~/.claude/{} is no sign-in", kSignIn);
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<std::string> renewal_refusal(const std::string& kept, const std::string& fresh) {
  Json old_doc, new_doc;
  try {
    old_doc = json::parse(kept);
    new_doc = json::parse(fresh);
  } catch (const std::exception&) {
    return std::string(kept.empty() ? "the operator has no sign-in it could renew" : "it cannot be read");
  }
  if (!old_doc.is_object() || !is_sign_in(kept)) return std::string("the operator has no sign-in it could renew");
  std::vector<std::pair<std::string, const Json*>> old_keys, new_keys;
  key_paths(old_doc, "", old_keys);
  key_paths(new_doc, "", new_keys);
  auto find = [](const auto& keys, const std::string& path) -> const Json* {
    for (const auto& [p, v] : keys)
      if (p == path) return v;
    return nullptr;
  };
  for (const auto& [path, value] : new_keys)
    if (!find(old_keys, path)) return "it has a key the operator's copy has not (" + path + ")";
  for (const auto& [path, value] : old_keys) {
    if (!identity_key(path)) continue;
    const Json* now = find(new_keys, path);
    if (!now || *now != *value) return "it is another account's (" + path + " differs)";
  }
  const auto old_expiry = expiry_of(old_doc);
  const auto new_expiry = expiry_of(new_doc);
  if (!old_expiry || !new_expiry || !(*new_expiry > *old_expiry))
    return std::string("it does not expire later than the operator's");
  return std::nullopt;
}

namespace {

// Writes `content` as `name` in the directory `dir` (mode 0600), whole or not at all; no link followed.
bool write_beside(int dir, const std::string& name, const std::string& content) {
  const std::string part = name + ".part";
  ::unlinkat(dir, part.c_str(), 0);
  const Fd out(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written = out.fd >= 0 && ::write(out.fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                 ::fsync(out.fd) == 0;
  if (written && ::renameat(dir, part.c_str(), dir, name.c_str()) != 0) written = false;
  if (!written) {
    const int error = errno;
    ::unlinkat(dir, part.c_str(), 0);
    errno = error;
  }
  return written;
}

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
      run_root_ = root;
      own_root_ = !run_root.empty();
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

  // The copy of claude's sign-in goes: the agent adds the model key outside.
  void drop_sign_in() const {
    std::error_code ec;
    fs::remove(home() / ".claude" / kSignIn, ec);
  }
  const fs::path& dir() const { return dir_; }

  // The run's directory goes to the build user of a root agent, reachable through the run root by its
  // group alone.
  void lend(const BuildUser& user) {
    if (own_root_) close_to_others(run_root_, user.gid);
    if (::chown(dir_.c_str(), user.uid, user.gid) != 0)
      throw std::system_error(errno, std::generic_category(), "chown " + dir_.string());
    hand_over_project(home(), user.uid, user.gid);
    owner_ = user.uid;
  }

  // A renewed sign-in goes back to the operator's copy; settings, hooks and transcripts do not. Nothing
  // is followed through a link on either side.
  void keep_sign_in() const {
    if (operator_home_.empty()) return;
    std::string why;
    const auto fresh = renewed_sign_in(home(), owner_, why);
    if (!fresh) {
      if (!why.empty()) logger().warning("Claude's sign-in was not kept from the run: {}", why);
      return;
    }
    const Fd top(::open(operator_home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd kept_dir(top.fd < 0 ? -1 : open_dir_at(top.fd, ".claude"));
    if (kept_dir.fd < 0) {
      logger().warning("Claude's sign-in was not kept from the run: the operator has no sign-in it could renew");
      return;
    }
    std::string old;
    {
      const Fd old_file(::openat(kept_dir.fd, kSignIn, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (old_file.fd >= 0 && ::fstat(old_file.fd, &st) == 0 && S_ISREG(st.st_mode) &&
          static_cast<std::size_t>(st.st_size) <= kSignInLimit) {
        old.resize(static_cast<std::size_t>(st.st_size));
        if (::read(old_file.fd, old.data(), old.size()) != static_cast<ssize_t>(old.size())) old.clear();
      }
    }
    if (*fresh == old) return;
    // Only the same account's renewal replaces the operator's copy: a build may write any sign-in.
    if (const auto refused = renewal_refusal(old, *fresh)) {
      logger().warning("Claude's sign-in was not kept from the run: {}", *refused);
      return;
    }
    const std::string kept = (operator_home_ / ".claude" / kSignIn).string();
    // The copy it replaces stays beside it.
    const std::string backup = std::string(kSignIn) + ".bak";
    if (!write_beside(kept_dir.fd, backup, old) || !write_beside(kept_dir.fd, kSignIn, *fresh))
      logger().warning("Cannot keep claude's renewed sign-in in {}: {}", kept, std::strerror(errno));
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
  fs::path run_root_;
  bool own_root_ = false;  // the agent's own run root, not the system's temporary directory
  fs::path made_root_;
  uid_t owner_ = ::geteuid();  // who the run's files belong to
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

// Whatever happens to the run: the project goes back to the agent, made safe.
class ProjectLoan {
 public:
  ProjectLoan(fs::path project, uid_t builder) : project_(std::move(project)), builder_(builder) {}
  ~ProjectLoan() {
    if (!settled_) {
      try {
        settle();
      } catch (const std::exception& e) {
        logger().error("Cannot take the project back from the build: {}", e.what());
      }
    }
  }
  ProjectLoan(const ProjectLoan&) = delete;
  ProjectLoan& operator=(const ProjectLoan&) = delete;
  // The build's processes may still live: nothing of the project is touched.
  void abandon() { settled_ = true; }
  void settle() {
    settled_ = true;
    settle_project(project_, builder_, ::geteuid(), ::getegid());
  }

 private:
  fs::path project_;
  uid_t builder_;
  bool settled_ = false;
};

// Whether `relative` names an entry below `project`, whatever it is (a link is not followed).
bool in_project(const fs::path& project, const std::string& relative) {
  const UniqueFd top(::open(project.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::size_t slash = relative.rfind('/');
  if (!top.valid() || slash == std::string::npos) return false;
  const UniqueFd parent(open_beneath(top.get(), relative.substr(0, slash), O_PATH | O_DIRECTORY));
  struct stat st {};
  return parent.valid() && ::fstatat(parent.get(), relative.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// What the run's private /tmp and /dev/shm hold, seen through its init's root where the agent may
// look; 0 where it may not (they are size-limited memory file systems all the same).
std::uint64_t private_tmp_use(SandboxTeardown& teardown) {
  const auto pid = teardown.init_pid();
  if (!pid) return 0;
  std::uint64_t used = 0;
  for (const char* place : {"/tmp", "/dev/shm"}) {
    struct statfs fs_info {};
    const std::string path = "/proc/" + std::to_string(*pid) + "/root" + place;
    if (::statfs(path.c_str(), &fs_info) == 0 && fs_info.f_type == TMPFS_MAGIC)
      used += static_cast<std::uint64_t>(fs_info.f_blocks - fs_info.f_bfree) * static_cast<std::uint64_t>(fs_info.f_bsize);
  }
  return used;
}

process::Result run_in(const CodingToolSetup& setup, const fs::path& project_dir,
                       std::vector<std::string> argv, process::Duration timeout, RunHome* given_home,
                       bool keep_sign_in, std::size_t capture_limit = std::size_t{1} << 20,
                       ModelGate* gate = nullptr) {
  config::Environment env = coding_tool_environment(config::process_environment(), process_withheld_values());
  for (const auto& [name, value] : setup.env_overrides) set_variable(env, name, value);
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
  if (argv.front().find('/') != std::string::npos && !fs::path(argv.front()).is_absolute()) {
    // A program of the project's own (vendor/bin/phpunit): it runs from the project's directory in
    // there, and is looked for below it here, through no link.
    if (!in_project(project_dir, argv.front())) throw process::ProgramNotFound("program not found: " + argv.front());
  } else {
    const auto program = find_program(argv.front(), variable(env, "PATH"));
    if (!program) throw process::ProgramNotFound("program not found: " + argv.front());
    argv.front() = program->string();
  }
  std::error_code ec;

  // The build's one way out: the agent's gateway, reached through the relay in the sandbox.
  egress::Gateway* gateway = nullptr;
  try {
    gateway = &egress::agent_gateway();
  } catch (const std::exception& e) {
    throw SandboxError(std::string("Build sandbox (bwrap) cannot start: ") + e.what());
  }
  const auto socat = find_program("socat", "/usr/bin:/bin");
  if (!socat)
    throw SandboxError(
        "Build sandbox (bwrap) cannot start: socat is not installed (the relay that is a build's one way out)");
  // --check's contract runs name an API of their own (a loopback stand-in) and its made-up key: a
  // gateway of their own serves them, under the agent's egress policy.
  std::unique_ptr<egress::Gateway> own_gateway;
  std::string model_key;
  if (const std::string base = variable(setup.env_overrides, "ANTHROPIC_BASE_URL"); !base.empty()) {
    egress::GatewaySettings settings = gateway->settings();
    settings.upstream = base;
    settings.api_key = variable(setup.env_overrides, "ANTHROPIC_API_KEY");
    model_key = settings.api_key;
    own_gateway = std::make_unique<egress::Gateway>(std::move(settings));
    gateway = own_gateway.get();
  } else if (const char* key_variable = std::getenv("ANTHROPIC_API_KEY")) {
    // With the agent's model key, the build signs in with a placeholder and needs no sign-in of its own.
    model_key = key_variable;
  }
  const bool key_outside = !model_key.empty();
  if (key_outside) keep_sign_in = false;

  std::optional<RunHome> own_home;
  if (!given_home) given_home = &own_home.emplace(setup.layout.run_root, setup.layout.home);
  if (key_outside) given_home->drop_sign_in();
  SandboxRun run;
  run.project_dir = project_dir;
  run.home_source = given_home->home();
  run.home = sandbox_home(setup.layout.home);
  set_variable(env, "HOME", run.home.string());
  // No variable carries the real key in under another name.
  if (key_outside) std::erase_if(env, [&](const auto& kv) { return kv.second == model_key; });
  point_at_relay(env, key_outside);
  run.command = relayed_command(*socat, run.home / kRelayDir, argv);
  run.env = env;
  std::optional<BuildUser> user;
  if (::geteuid() == 0) {
    // Root's build runs as a user of its own on the host, never as root nor as anyone else's.
    const auto found = find_build_user();
    if (!found.user)
      throw SandboxError("Build sandbox (bwrap) cannot start: the agent runs as root and " + found.problem);
    user = *found.user;
    const auto setpriv = find_program("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin");
    if (!setpriv)
      throw SandboxError(
          "Build sandbox (bwrap) cannot start: the agent runs as root and cannot start the build as " +
          user->name + ": setpriv (util-linux) is not installed");
    run.drop = SandboxDrop{*setpriv, user->uid, user->gid};
    const fs::path real = fs::weakly_canonical(run.command.front(), ec);
    if (!reachable_by(run.command.front(), *run.drop) || (!ec && !reachable_by(real, *run.drop)))
      throw SandboxError(
          fmt::format("Build sandbox (bwrap) cannot start: the agent runs as root, so builds run as {} "
                      "(uid {}), which cannot reach {}: install it where every user can run it",
                      user->name, user->uid, run.command.front()));
  }
  std::optional<ProjectLoan> loan;
  loan.emplace(project_dir, user ? user->uid : ::geteuid());
  try {
    close_to_others(fs::absolute(project_dir).parent_path(),
                    user ? std::optional<gid_t>(user->gid) : std::nullopt);
    if (user) {
      given_home->lend(*user);
      hand_over_project(project_dir, user->uid, user->gid);
    }
  } catch (const std::exception& e) {
    throw SandboxError(fmt::format("Build sandbox (bwrap) could not start: cannot hand the project to {}: {}",
                                   user ? user->name : std::string("the build"), e.what()));
  }
  if (run.drop) {
    for (const fs::path& own : {fs::absolute(project_dir), fs::absolute(given_home->dir())}) {
      if (!reachable_by(own, *run.drop))
        throw SandboxError(
            fmt::format("Build sandbox (bwrap) cannot start: the agent runs as root, so builds run as {} "
                        "(uid {}), which cannot reach {}: every directory above it must be searchable "
                        "for that user (chmod o+x)",
                        user->name, user->uid, own.parent_path().string()));
    }
  }
  std::unique_ptr<egress::Gateway::Run> way_out;
  try {
    way_out = gateway->open_run(given_home->home() / kRelayDir, gate ? gate->budget_usd : std::nullopt,
                                user ? std::optional<std::pair<uid_t, gid_t>>({user->uid, user->gid}) : std::nullopt,
                                model_key);
  } catch (const std::exception& e) {
    throw SandboxError(std::string("Build sandbox (bwrap) could not start: ") + e.what());
  }
  options.env = std::move(env);
  // Declared after the loan, so that on every way out (a time-out included) the build's processes are
  // gone before the project is taken back; the watch ends first of all.
  SandboxTeardown teardown;
  options.pass_fd = teardown.child_end();
  run.info_fd = 3;
  // Unwinding (a time-out): should the processes outlive their kill, the project is left alone.
  struct EndFirst {
    SandboxTeardown& teardown;
    std::optional<ProjectLoan>& loan;
    ~EndFirst() {
      try {
        teardown.finish();
      } catch (const std::exception& e) {
        logger().error("{}", e.what());
        loan->abandon();
      }
    }
  } end_first{teardown, loan};
  DiskWatch watch(
      setup.disk, {fs::absolute(project_dir), given_home->dir()},
      [&teardown]() -> std::uint64_t { return private_tmp_use(teardown); }, [&teardown] { return teardown.kill_now(); });
  // What passed is counted however the run ends (a time-out included).
  const auto count = [&] {
    if (!gate) return;
    gate->tally = way_out->tally();
    gate->metered = true;
  };
  process::Result result;
  try {
    result = process::run(sandboxed_argv(setup.sandbox.bwrap, setup.layout, run), options);
  } catch (...) {
    count();
    throw;
  }
  count();
  watch.end();
  try {
    teardown.finish();
  } catch (const std::exception& e) {
    loan->abandon();
    throw process::Error(e.what());
  }
  way_out.reset();
  if (const auto reason = watch.exceeded()) throw BuildLimitError(*reason);
  if (result.exit_code == 125 && result.err.find("the build's relay did not start") != std::string::npos)
    throw SandboxError("Build sandbox (bwrap) could not start: the build's relay did not start");
  if (const auto failure = bwrap_failure(result)) {
    std::string why = "Build sandbox (bwrap) could not start: " + *failure;
    // A place the dropped user may not pass is the root agent's own kind of failure.
    if (user && (failure->find("Permission denied") != std::string::npos ||
                 failure->find("Can't find source path") != std::string::npos))
      why += fmt::format(
          " (the agent runs as root, so builds run as {}, uid {}: the project, the tool and the "
          "directories above them must be reachable for it)",
          user->name, user->uid);
    throw SandboxError(why);
  }
  try {
    loan->settle();
    // What it wrote last, once it has ended (the watch measures only now and then).
    if (const auto reason = over_bound(setup.disk, {fs::absolute(project_dir), given_home->dir()}))
      throw BuildLimitError(*reason);
  } catch (const BuildLimitError&) {
    throw;
  } catch (const WalkLimitError& e) {
    throw BuildLimitError(e.what());
  } catch (const std::exception& e) {
    throw process::Error(std::string("Cannot take the project back from the build: ") + e.what());
  }
  // A run that was killed (or killed itself) hands nothing back: bwrap reports a command's death by a
  // signal as 128 + the signal, as a shell does.
  if (keep_sign_in && result.exit_code >= 0 && result.exit_code < 128) given_home->keep_sign_in();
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
    const auto result = run_in(setup, project, {"/bin/sh", "-c", ": >.sandbox-probe"},
                               std::chrono::seconds(20), &home, false);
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
  setup.layout.credentials = credential_places(env);
  std::string bound_error;
  setup.disk = disk_bound(config::get_settings().build_disk_max_mb, &bound_error);
  if (!bound_error.empty()) logger().error("{}", bound_error);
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
  return run_in(tool, project_dir, std::move(argv), timeout, nullptr, false, capture_limit);
}

process::Result run_coding_tool(const CodingToolSetup& tool, const fs::path& project_dir,
                                const std::vector<std::string>& args, process::Duration timeout) {
  std::vector<std::string> argv = {"claude"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(tool, project_dir, std::move(argv), timeout, nullptr, true);
}

process::Result run_coding_tool(const CodingToolSetup& tool, const fs::path& project_dir,
                                const std::vector<std::string>& args, process::Duration timeout, ModelGate& gate) {
  std::vector<std::string> argv = {"claude"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(tool, project_dir, std::move(argv), timeout, nullptr, true, std::size_t{1} << 20, &gate);
}

}  // namespace quorvane::agent

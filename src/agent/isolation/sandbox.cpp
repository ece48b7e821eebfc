#include "agent/isolation/sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Paths are handed to bwrap resolved, since it mounts on what the names lead to.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : out;
}

// `p` is `dir` or lies below it.
bool within(const fs::path& p, const fs::path& dir) {
  const auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The entries of a PATH value in order, empty ones included.
std::vector<std::string_view> path_entries(std::string_view path) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find(':', start);
    entries.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return entries;
    start = end + 1;
  }
}

// What a build sees of the host's own directories, besides its tools and PATH.
constexpr std::array<const char*, 8> kSystemDirs = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                    "/lib32", "/lib64", "/libx32", "/etc"};

// --- the mount plan ---------------------------------------------------------------------------------

enum class Step {
  expose,      // the host's directory or file, read-only (the root itself starts empty)
  hide,        // an empty read-only directory (/run); what a build needs below it may be exposed
  hide_agent,  // an empty read-only directory over the agent's own files; nothing below is exposed
  hide_file,   // an empty read-only file
  scratch,     // an empty writable directory of limited size (/tmp)
  home,        // the run's own home, writable, bound from elsewhere
  project,     // the host's directory, writable
};

// Which of two steps on the same path wins: the project and the run's home over any hiding, hiding
// over exposing.
int weight(Step step) {
  switch (step) {
    case Step::expose: return 0;
    case Step::scratch: return 1;
    case Step::hide: return 2;
    case Step::hide_file: return 3;
    case Step::hide_agent: return 4;
    case Step::home: return 5;
    case Step::project: return 6;
  }
  return 0;
}

bool hides(Step step) {
  return step == Step::hide || step == Step::hide_agent || step == Step::scratch || step == Step::home;
}

struct Mount {
  Step step;
  fs::path target;
  fs::path source;  // for home only
};

std::size_t depth(const fs::path& p) { return static_cast<std::size_t>(std::distance(p.begin(), p.end())); }

// One step per path, parents before what lies below them, and nothing that changes nothing: a hiding
// below something already hidden read-only, an exposure of what an exposure above shows anyway or of
// anything below the agent's own directories. Below a writable scratch (/tmp) a hiding stays, so that
// the agent's directory is as empty and read-only there as anywhere else.
std::vector<Mount> settle(std::vector<Mount> plan) {
  std::vector<Mount> unique;
  for (auto& m : plan) {
    auto same = std::find_if(unique.begin(), unique.end(), [&](const Mount& u) { return u.target == m.target; });
    if (same == unique.end()) unique.push_back(std::move(m));
    else if (weight(m.step) > weight(same->step)) *same = std::move(m);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Mount& a, const Mount& b) { return depth(a.target) < depth(b.target); });

  std::vector<Mount> kept;
  for (auto& m : unique) {
    // The deepest kept step above this path decides what is there now; none: the read-only host.
    const Mount* above = nullptr;
    for (const auto& k : kept)
      if (within(m.target, k.target) && (!above || depth(k.target) > depth(above->target))) above = &k;
    const bool hidden = above && hides(above->step);
    const bool hidden_read_only = above && (above->step == Step::hide || above->step == Step::hide_agent);
    bool keep = true;
    switch (m.step) {
      case Step::hide:
      case Step::hide_agent:
      case Step::hide_file: keep = !hidden_read_only; break;
      case Step::expose:
        keep = !above || (hidden ? above->step != Step::hide_agent : above->step == Step::project);
        break;
      case Step::scratch:
      case Step::home:
      case Step::project: keep = true; break;
    }
    if (keep) kept.push_back(std::move(m));
  }
  return kept;
}

// --- the steps of the argument list -----------------------------------------------------------------

// A process of its own, a user namespace without any capability and no way to make another one, and a
// network of its own: its own loopback, no route out, no abstract socket shared with anyone.
void add_namespaces(std::vector<std::string>& argv, int info_fd) {
  argv.insert(argv.end(), {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-user", "--unshare-net",
                           "--disable-userns", "--cap-drop", "ALL"});
  // Where bwrap reports the namespace's init, which the agent ends before it looks at the project.
  if (info_fd >= 0) argv.insert(argv.end(), {"--info-fd", std::to_string(info_fd)});
}

bool reachable(const fs::path& p, const std::optional<SandboxDrop>& drop) {
  return !drop || reachable_by(p, *drop);
}

void add_base_mounts(std::vector<std::string>& argv) {
  argv.insert(argv.end(), {"--dev", "/dev", "--size", std::to_string(kSandboxShmBytes), "--tmpfs", "/dev/shm",
                           "--proc", "/proc"});
  // Merged /usr: /bin, /lib and the like are links into it, and stay links.
  for (const fs::path dir : kSystemDirs) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(dir, ec))) {
      const fs::path target = fs::read_symlink(dir, ec);
      if (!ec) argv.insert(argv.end(), {"--symlink", target.string(), dir.string()});
    }
  }
}

// What a build's tools need of /etc: certificates, the name service and user files, the loader's
// configuration, the time zone, alternatives and MIME types. The rest (system-wide configuration of
// git, npm, pip, /etc/environment, ...) may hold tokens and stays out of sight.
constexpr std::array<const char*, 20> kEtcAllowed = {
    "ssl",         "ca-certificates", "ca-certificates.conf", "pki",       "passwd",       "group",  "nsswitch.conf",
    "hosts",       "resolv.conf",     "host.conf",            "gai.conf",  "ld.so.cache",  "ld.so.conf",
    "ld.so.conf.d", "localtime",      "timezone",             "alternatives", "mime.types", "services",
    "protocols"};

// The system's own directories a build's tools need (where they are directories, not links); of /etc
// only what is allowed.
void plan_system(std::vector<Mount>& plan) {
  for (const fs::path dir : kSystemDirs) {
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) continue;
    if (dir != "/etc") {
      plan.push_back({Step::expose, dir, {}});
      continue;
    }
    plan.push_back({Step::hide, dir, {}});
    for (const char* name : kEtcAllowed)
      if (present(dir / name)) plan.push_back({Step::expose, dir / name, {}});
  }
}

// A link may lead through further links (a tool's link to an install's own link to its binary): the
// directory of every link on the way is shown, or the chain breaks inside.
void expose_link_chain(std::vector<Mount>& plan, fs::path p) {
  std::error_code ec;
  for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hop) {
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return;
    p = target.is_absolute() ? target : p.parent_path() / target;
    plan.push_back({Step::expose, resolved(p.parent_path()), {}});
  }
}

// The PATH entries of `env` and the programs they link to, with the command's own place, read-only;
// also where the sandbox hides something above them (below /tmp, /run, the home, ...).
void plan_programs(std::vector<Mount>& plan, const SandboxRun& run, const std::vector<fs::path>& hidden_places) {
  auto system_place = [](const fs::path& p) {
    return std::any_of(kSystemDirs.begin(), kSystemDirs.end(), [&](const char* d) { return within(p, d); });
  };
  auto hidden_place = [&](const fs::path& p) {
    return std::any_of(hidden_places.begin(), hidden_places.end(), [&](const fs::path& h) { return within(p, h); });
  };
  for (const auto& [name, value] : run.env) {
    if (name != "PATH") continue;
    for (const auto entry : path_entries(value)) {
      const fs::path dir(entry);
      if (dir.is_absolute() && directory_at(dir)) {
        const fs::path r = resolved(dir);
        plan.push_back({Step::expose, r, {}});
        if (hidden_place(r) || !system_place(r)) {
          std::error_code ec;
          for (auto it = fs::directory_iterator(r, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (it->is_symlink(ec)) {
              plan.push_back({Step::expose, resolved(it->path()).parent_path(), {}});
              expose_link_chain(plan, it->path());
            }
          }
        }
      }
    }
  }
  if (!run.command.empty() && fs::path(run.command.front()).is_absolute()) {
    const fs::path program = run.command.front();
    plan.push_back({Step::expose, resolved(program.parent_path()), {}});
    plan.push_back({Step::expose, resolved(program).parent_path(), {}});
    expose_link_chain(plan, program);
  }
}

void plan_hiding(std::vector<Mount>& plan, const SandboxLayout& layout, const SandboxRun& run) {
  for (const auto& dir : layout.hidden_dirs) {
    const fs::path r = resolved(dir);
    if (present(r) && r != "/") plan.push_back({directory_at(r) ? Step::hide_agent : Step::hide_file, r, {}});
  }
  for (const auto& file : layout.hidden_files) {
    const fs::path r = resolved(file);
    if (present(r) && r != "/") plan.push_back({directory_at(r) ? Step::hide_agent : Step::hide_file, r, {}});
  }
  // Credentials the agent's environment points to, wherever they lie: the operator's home goes as a
  // whole anyway, and the system directories themselves cannot go.
  const fs::path home = layout.home.empty() ? fs::path() : resolved(layout.home);
  for (const auto& place : layout.credentials) {
    const fs::path r = resolved(place);
    if (!present(r) || r == "/" || within(r, "/dev") || within(r, "/proc") ||
        (!home.empty() && home != "/" && within(r, home)))
      continue;
    if (std::any_of(kSystemDirs.begin(), kSystemDirs.end(), [&](const char* d) { return r == d; })) continue;
    plan.push_back({directory_at(r) ? Step::hide_agent : Step::hide_file, r, {}});
  }
  // The service user's home is out of sight as a whole; the run gets a home of its own.
  if (!layout.home.empty()) {
    const fs::path r = resolved(layout.home);
    if (directory_at(r) && r != "/") plan.push_back({Step::hide, r, {}});
  }
  plan.push_back({Step::scratch, "/tmp", {}});
  plan.push_back({Step::hide, "/run", {}});
  // Name resolution keeps working where /etc/resolv.conf leads into /run.
  const fs::path resolver = resolved("/etc/resolv.conf");
  if (resolver != "/etc/resolv.conf" && present(resolver)) plan.push_back({Step::expose, resolver, {}});
  if (!run.home_source.empty()) plan.push_back({Step::home, resolved(run.home), resolved(run.home_source)});
}

void plan_project(std::vector<Mount>& plan, const fs::path& project_dir) {
  const fs::path project = resolved(project_dir);
  plan.push_back({Step::project, project, {}});
  // The project's repository lies beside it, among the agent's own files: never in sight, wherever the
  // project is.
  const fs::path repositories = project.parent_path() / ".repos";
  if (directory_at(repositories)) plan.push_back({Step::hide_agent, repositories, {}});
}

void add_mounts(std::vector<std::string>& argv, const std::vector<Mount>& plan) {
  std::vector<std::string> read_only;  // the empty directories, made read-only once all below them is in place
  for (const auto& m : plan) {
    const std::string target = m.target.string();
    switch (m.step) {
      case Step::expose: argv.insert(argv.end(), {"--ro-bind", target, target}); break;
      case Step::hide:
      case Step::hide_agent:
        argv.insert(argv.end(), {"--tmpfs", target});
        read_only.push_back(target);
        break;
      case Step::hide_file: argv.insert(argv.end(), {"--ro-bind", "/dev/null", target}); break;
      case Step::scratch: argv.insert(argv.end(), {"--size", std::to_string(kSandboxTmpBytes), "--tmpfs", target}); break;
      case Step::home: argv.insert(argv.end(), {"--bind", m.source.string(), target}); break;
      case Step::project: argv.insert(argv.end(), {"--bind", target, target}); break;
    }
  }
  for (const auto& dir : read_only) argv.insert(argv.end(), {"--remount-ro", dir});
  argv.insert(argv.end(), {"--remount-ro", "/dev", "--remount-ro", "/"});
}

}  // namespace

namespace {

// Variables that name a credential file or directory (or one that holds configuration able to point
// at one) directly.
constexpr std::array<std::string_view, 18> kCredentialVariables = {"GH_CONFIG_DIR",
                                                                   "XDG_CONFIG_HOME",
                                                                   "XDG_DATA_HOME",
                                                                   "XDG_STATE_HOME",
                                                                   "GIT_CONFIG_GLOBAL",
                                                                   "GIT_CONFIG_SYSTEM",
                                                                   "SSH_AUTH_SOCK",
                                                                   "GNUPGHOME",
                                                                   "DOCKER_CONFIG",
                                                                   "AWS_SHARED_CREDENTIALS_FILE",
                                                                   "AWS_CONFIG_FILE",
                                                                   "KUBECONFIG",
                                                                   "NETRC",
                                                                   "GOOGLE_APPLICATION_CREDENTIALS",
                                                                   "CLOUDSDK_CONFIG",
                                                                   "AZURE_CONFIG_DIR",
                                                                   "NPM_CONFIG_USERCONFIG",
                                                                   "PIP_CONFIG_FILE"};

// The words of a command line as a shell would split it, quotes removed (no expansions).
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == quote)
        quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < line.size())
        word += line[++i];
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The files an ssh command line reads credentials or configuration from: -i, -F and the file options
// of -o.
std::vector<std::string> ssh_files(std::string_view command) {
  const auto words = shell_words(command);
  std::vector<std::string> files;
  auto option = [&](std::string_view value) {
    const std::size_t split = value.find_first_of("= ");
    if (split == std::string_view::npos) return;
    std::string name = text::ascii_lower(value.substr(0, split));
    if (name == "identityfile" || name == "certificatefile" || name == "identityagent" ||
        name == "userknownhostsfile")
      files.emplace_back(text::trim(value.substr(split + 1)));
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    for (const char flag : {'i', 'F', 'o'}) {
      if (w.size() < 2 || w[0] != '-' || w[1] != flag) continue;
      std::string value = w.size() > 2 ? w.substr(2) : (i + 1 < words.size() ? words[++i] : std::string());
      if (flag == 'o')
        option(value);
      else
        files.push_back(std::move(value));
    }
  }
  return files;
}

}  // namespace

std::vector<fs::path> credential_places(const config::Environment& env) {
  std::vector<fs::path> places;
  auto add = [&](const std::string& value) {
    const fs::path p(value);
    if (p.is_absolute() && std::find(places.begin(), places.end(), p) == places.end()) places.push_back(p);
  };
  for (const auto& [name, value] : env) {
    if (std::find(kCredentialVariables.begin(), kCredentialVariables.end(), name) !=
        kCredentialVariables.end()) {
      // KUBECONFIG may list several files.
      if (name == "KUBECONFIG") {
        for (const auto entry : path_entries(value)) add(std::string(entry));
      } else {
        add(value);
      }
    } else if (name == "GIT_SSH_COMMAND" || name == "RSYNC_RSH") {
      for (const auto& file : ssh_files(value)) add(file);
    }
  }
  return places;
}

bool reachable_by(const fs::path& p, const SandboxDrop& drop) {
  const fs::path dir = p.parent_path();
  for (fs::path at = "/";;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return false;
    const mode_t need = st.st_uid == drop.uid ? S_IXUSR : st.st_gid == drop.gid ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & need) == 0) return false;
    const auto rel = dir.lexically_relative(at);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return true;
    at /= *rel.begin();
  }
}

std::optional<fs::path> find_program(std::string_view program, std::string_view path) {
  if (program.find('/') != std::string_view::npos) {
    if (::access(std::string(program).c_str(), X_OK) == 0) return fs::path(program);
    return std::nullopt;
  }
  for (const auto dir : path_entries(path)) {
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(program);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate, ec);
    }
  }
  return std::nullopt;
}

SandboxChoice choose_sandbox(std::string_view setting, std::string_view search_path,
                             const std::function<std::optional<std::string>(const fs::path&)>& probe) {
  SandboxChoice choice;
  if (setting == "off") {
    choice.reason = "build_sandbox is off";
    return choice;
  }
  choice.mode = SandboxMode::bwrap;
  const auto bwrap = find_program("bwrap", search_path);
  std::optional<std::string> broken;
  if (!bwrap) {
    broken = "bwrap is not installed";
  } else {
    choice.bwrap = *bwrap;
    broken = probe(*bwrap);
  }
  const std::string asked = setting.empty() ? std::string("unset (the sandbox is required)") : std::string(setting);
  if (!broken) {
    choice.reason = setting.empty() ? "bwrap is installed and works" : fmt::format("build_sandbox is {}", setting);
    return choice;
  }
  choice.usable = false;
  choice.reason = fmt::format("build_sandbox is {} but {}", asked, *broken);
  return choice;
}

std::string sandbox_remedy(std::string_view cause) {
  // A root agent's own causes first: they quote bwrap's words too.
  if (contains_text(cause, "setpriv (util-linux) is not installed"))
    return "apt-get install util-linux (setpriv), which starts a root agent's builds as an unprivileged "
           "user; "
           "or run the agent as its own user";
  if (contains_text(cause, "the build user "))
    return "create the build user with the command above (the Debian package does), or run the agent as its "
           "own user";
  if (contains_text(cause, "builds run as"))
    return "the build user must reach the agent's directory and the coding tool: chmod o+x the directories "
           "above "
           "them, install claude outside /root (e.g. /usr/local/bin), create the quorvane-build user "
           "(operator "
           "guide); or run the agent as its own user";
  if (contains_text(cause, "bwrap is not installed"))
    return "apt-get install bubblewrap, or set BUILD_SANDBOX=off to run builds unsandboxed on purpose";
  if (contains_text(cause, "Can't mount proc"))
    return "/proc is partly read-only here, so bwrap cannot mount its own: remove ProtectKernelTunables=, "
           "ProtectKernelLogs= and ProcSubset= from the service unit (or whatever binds /proc/sys read-only)";
  if (contains_text(cause, "uid map") || contains_text(cause, "new namespace") ||
      contains_text(cause, "No space left on device") || contains_text(cause, "user namespace"))
    return "allow user namespaces for the service user: sysctl kernel.unprivileged_userns_clone=1 (where it "
           "exists) and user.max_user_namespaces above 0, kernel.apparmor_restrict_unprivileged_userns=0 "
           "(or an AppArmor profile for bwrap), and no RestrictNamespaces= in the service unit";
  if (contains_text(cause, "Operation not permitted"))
    return "bwrap may not mount here: remove SystemCallFilter= groups that deny mount and "
           "RestrictNamespaces= from the service unit, or run the agent outside a container that forbids mounts";
  if (contains_text(cause, "sandbox home") || contains_text(cause, "Permission denied"))
    return "the agent's directory must be writable by the service user (chown -R quorvane: <agent directory>)";
  return "run the agent's --check as the service user and follow bwrap's message, or set BUILD_SANDBOX=off "
         "to run builds unsandboxed on purpose";
}

std::vector<std::string> sandboxed_argv(const fs::path& bwrap, const SandboxLayout& layout, const SandboxRun& run) {
  std::vector<std::string> argv;
  if (run.drop) {
    argv = {run.drop->setpriv.string(), "--reuid=" + std::to_string(run.drop->uid),
            "--regid=" + std::to_string(run.drop->gid), "--clear-groups", "--"};
  }
  argv.push_back(bwrap.string());
  add_namespaces(argv, run.info_fd);
  add_base_mounts(argv);

  std::vector<Mount> plan;
  plan_system(plan);
  plan_hiding(plan, layout, run);
  std::vector<fs::path> hidden_places;
  for (const auto& m : plan)
    if (hides(m.step)) hidden_places.push_back(m.target);
  plan_programs(plan, run, hidden_places);
  plan_project(plan, run.project_dir);
  // What the dropped user cannot reach on the host it cannot see in there either: neither shown nor
  // hidden (bwrap could not mount it). The project and the run's home are made reachable for it.
  std::erase_if(plan, [&](const Mount& m) {
    return m.step != Step::project && m.step != Step::home && m.step != Step::scratch &&
           m.step != Step::hide && !reachable(m.target, run.drop);
  });
  add_mounts(argv, settle(std::move(plan)));

  argv.insert(argv.end(), {"--chdir", resolved(run.project_dir).string(), "--"});
  argv.insert(argv.end(), run.command.begin(), run.command.end());
  return argv;
}

}  // namespace quorvane::agent

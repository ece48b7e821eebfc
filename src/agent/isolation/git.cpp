#include "agent/isolation/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/isolation/child_step.hpp"
#include "agent/isolation/keep_alive.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

using Rule = ProgramKeyRule;

// Every key git documents (git help --config) that makes it run a program, or sign with one. A key
// forced off gets its value on every call, from the command line's level, which no file overrides.
constexpr ProgramKey kProgramKeys[] = {
    {"core.fsmonitor", Rule::forced_off, "false"},
    {"core.hooksPath", Rule::forced_off, "/dev/null"},
    {"core.pager", Rule::forced_off, "cat"},
    {"pager.*", Rule::forced_off, "false"},
    {"core.editor", Rule::forced_off, ":"},
    {"sequence.editor", Rule::forced_off, ":"},
    {"core.alternateRefsCommand", Rule::forced_off, "true"},
    {"diff.external", Rule::forced_off, "true"},
    {"diff.*.command", Rule::forced_off, "true"},
    {"diff.*.textconv", Rule::forced_off, "cat"},
    {"diff.tool", Rule::forced_off, ""},
    {"diff.guitool", Rule::forced_off, ""},
    {"difftool.*.cmd", Rule::forced_off, "true"},
    {"difftool.*.path", Rule::forced_off, "true"},
    {"merge.*.driver", Rule::forced_off, "false"},
    {"merge.tool", Rule::forced_off, ""},
    {"merge.guitool", Rule::forced_off, ""},
    {"mergetool.*.cmd", Rule::forced_off, "false"},
    {"mergetool.*.path", Rule::forced_off, "false"},
    {"filter.*.clean", Rule::forced_off, ""},
    {"filter.*.smudge", Rule::forced_off, ""},
    {"filter.*.process", Rule::forced_off, ""},
    {"gpg.program", Rule::forced_off, "false"},
    {"gpg.*.program", Rule::forced_off, "false"},
    {"gpg.ssh.defaultKeyCommand", Rule::forced_off, "false"},
    {"commit.gpgSign", Rule::forced_off, "false"},
    {"tag.gpgSign", Rule::forced_off, "false"},
    {"tag.forceSignAnnotated", Rule::forced_off, "false"},
    {"push.gpgSign", Rule::forced_off, "false"},
    {"log.showSignature", Rule::forced_off, "false"},
    {"merge.verifySignatures", Rule::forced_off, "false"},
    {"submodule.*.update", Rule::forced_off, "none"},
    // The ext:: transport runs any command its URL names.
    {"protocol.ext.allow", Rule::forced_off, "never"},
    {"browser.*.cmd", Rule::forced_off, "false"},
    {"browser.*.path", Rule::forced_off, "false"},
    {"man.*.cmd", Rule::forced_off, "false"},
    {"man.*.path", Rule::forced_off, "false"},
    {"guitool.*.cmd", Rule::forced_off, "false"},
    {"sendemail.ccCmd", Rule::forced_off, "false"},
    {"sendemail.toCmd", Rule::forced_off, "false"},
    {"sendemail.*.ccCmd", Rule::forced_off, "false"},
    {"sendemail.*.toCmd", Rule::forced_off, "false"},
    // How the operator reaches GitHub: the SSH command, credential helpers, an askpass program and a
    // proxy command for git:// stay as the system and global configuration have them.
    {"core.sshCommand", Rule::operator_only, ""},
    {"core.askPass", Rule::operator_only, ""},
    {"core.gitProxy", Rule::operator_only, ""},
    {"credential.helper", Rule::operator_only, ""},
    {"credential.*.helper", Rule::operator_only, ""},
    {"remote.*.uploadpack", Rule::operator_only, ""},
    {"remote.*.receivepack", Rule::operator_only, ""},
    {"remote.*.vcs", Rule::operator_only, ""},
    {"uploadpack.packObjectsHook", Rule::operator_only, ""},
};

// Besides: a nested repository is recorded as a link, never looked into with its own configuration,
// and a repository is only ever the one named.
constexpr std::pair<const char*, const char*> kAlways[] = {
    {"safe.bareRepository", "explicit"},
    {"diff.ignoreSubmodules", "all"},
    {"submodule.recurse", "false"},
};

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// `key` as section, subsection (possibly empty, or "<placeholder>") and name.
struct KeyParts {
  std::string_view section, subsection, name;
  bool has_subsection = false;
};
std::optional<KeyParts> split_key(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size()) return std::nullopt;
  KeyParts parts{key.substr(0, first), {}, key.substr(last + 1), first != last};
  if (parts.has_subsection) parts.subsection = key.substr(first + 1, last - first - 1);
  return parts;
}

bool matches(const ProgramKey& entry, std::string_view key) {
  const auto want = split_key(entry.pattern);
  const auto have = split_key(key);
  if (!want || !have || !iequal(want->section, have->section)) return false;
  if (want->name == "*") return !have->has_subsection;  // pager.<cmd>
  if (!iequal(want->name, have->name)) return false;
  if (want->subsection == "*") return have->has_subsection;
  if (want->has_subsection) return have->has_subsection && iequal(want->subsection, have->subsection);
  return !have->has_subsection;
}

std::size_t inherited_config_count() {
  const char* count = std::getenv("GIT_CONFIG_COUNT");
  if (!count || !*count) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(count, &end, 10);
  return *end == '\0' && n < 1000 ? n : 0;
}

std::vector<std::string_view> split_nul(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Configuration that `git init`, gh's `remote add` and `push -u` write into the agent's repository:
// nothing that runs a program.
bool own_config_entry(std::string_view key, std::string_view value, const fs::path& work_tree) {
  static constexpr std::string_view kCore[] = {"core.repositoryformatversion", "core.filemode", "core.bare",
                                               "core.logallrefupdates",       "core.ignorecase", "core.precomposeunicode",
                                               "core.symlinks"};
  if (std::find(std::begin(kCore), std::end(kCore), key) != std::end(kCore)) return true;
  if (key == "core.worktree") return value == work_tree.string();
  const auto parts = split_key(key);
  if (!parts || !parts->has_subsection) return false;
  if (parts->section == "remote") return parts->name == "url" || parts->name == "fetch";
  if (parts->section == "branch") return parts->name == "remote" || parts->name == "merge";
  return false;
}

}  // namespace

fs::path repository_of(const fs::path& project_dir) {
  const fs::path project = fs::absolute(project_dir).lexically_normal();
  const fs::path name = project.has_filename() ? project.filename() : project.parent_path().filename();
  const fs::path parent = project.has_filename() ? project.parent_path() : project.parent_path().parent_path();
  return parent / ".repos" / (name.string() + ".git");
}

std::error_code make_repository_home(const fs::path& project_dir) {
  const fs::path home = repository_of(project_dir).parent_path();
  std::error_code ec;
  if (!fs::create_directory(home, ec) && ec) return ec;
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  if ((st.st_mode & 07777) != 0700 && ::chmod(home.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

std::span<const ProgramKey> program_keys() { return kProgramKeys; }

std::optional<ProgramKey> program_key(std::string_view key) {
  for (const auto& entry : kProgramKeys)
    if (matches(entry, key)) return entry;
  return std::nullopt;
}

GitSession::GitSession(fs::path project_dir, process::Duration timeout)
    : work_tree_(fs::absolute(project_dir).lexically_normal()), git_dir_(repository_of(project_dir)) {
  env_ = {{"GIT_DIR", git_dir_.string()},
          {"GIT_WORK_TREE", work_tree_.string()},
          {"GIT_CEILING_DIRECTORIES", work_tree_.parent_path().string()},
          {"GIT_PAGER", "cat"},
          {"GIT_EDITOR", ":"},
          {"GIT_SEQUENCE_EDITOR", ":"}};

  // The repository must be the agent's own: a real directory, not shared with another, whose
  // configuration holds only what the agent's own steps write there.
  std::error_code ec;
  const auto type = fs::symlink_status(git_dir_, ec).type();
  if (type != fs::file_type::not_found) {
    const auto config_type = fs::symlink_status(git_dir_ / "config", ec).type();
    const bool shared = fs::symlink_status(git_dir_ / "commondir", ec).type() != fs::file_type::not_found ||
                        fs::symlink_status(git_dir_ / "config.worktree", ec).type() != fs::file_type::not_found;
    if (type != fs::file_type::directory || config_type != fs::file_type::regular || shared)
      throw process::Error("the project's repository is not one the agent made");
    const auto listed = git({"config", "--file", (git_dir_ / "config").string(), "-z", "--list"}, timeout);
    if (listed.exit_code != 0) throw process::Error(git_failure("git config", listed));
    for (const auto entry : split_nul(listed.out)) {
      const std::size_t split = entry.find('\n');
      const std::string_view key = entry.substr(0, split);
      const std::string_view value = split == std::string_view::npos ? std::string_view() : entry.substr(split + 1);
      if (!own_config_entry(key, value, work_tree_))
        throw process::Error("the project's repository is not one the agent made (it sets " + std::string(key) +
                             ")");
    }
  }

  // Every key of the effective configuration that names a program: drivers and tools have names of
  // the configuration's own choosing, and a .gitattributes written by the build may name any of them.
  const auto listed = git({"config", "-z", "--name-only", "--list"}, timeout);
  if (listed.exit_code != 0 && listed.exit_code != 1) throw process::Error(git_failure("git config", listed));
  // Decoding turned bytes that are not UTF-8 into U+FFFD: such a name could not be matched again.
  if (listed.out.find("\xEF\xBF\xBD") != std::string::npos)
    throw process::Error("git configuration has a key that is not UTF-8");
  std::vector<std::pair<std::string, std::string>> overrides;
  auto force = [&](std::string key, std::string value) {
    if (std::none_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == key; }))
      overrides.emplace_back(std::move(key), std::move(value));
  };
  for (const auto& [key, value] : kAlways) force(key, value);
  for (const auto& entry : kProgramKeys)
    if (entry.rule == Rule::forced_off && entry.pattern.find('*') == std::string_view::npos)
      force(std::string(entry.pattern), std::string(entry.value));
  for (const auto key : split_nul(listed.out)) {
    const auto entry = program_key(key);
    if (!entry || entry->rule != Rule::forced_off) continue;
    force(std::string(key), std::string(entry->value));
    if (const auto parts = split_key(key); parts && iequal(parts->section, "filter"))
      force(std::string(key.substr(0, key.rfind('.'))) + ".required", "false");
  }
  // After whatever the agent was given, so that these win.
  const std::size_t first = inherited_config_count();
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    env_.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", first + i), overrides[i].first);
    env_.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", first + i), overrides[i].second);
  }
  env_.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + overrides.size()));

  gh_env_ = env_;
  gh_env_[0].second = ".git";
  gh_env_[1].second = ".";
}

process::Options GitSession::options(process::Duration timeout) const {
  process::Options options;
  options.cwd = work_tree_;
  options.env = env_;
  options.timeout = child_timeout(timeout);
  return options;
}

process::Result GitSession::git(const std::vector<std::string>& args, process::Duration timeout) const {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  return process::run(argv, options(timeout));
}

process::Result GitSession::git_to_file(const std::vector<std::string>& args, process::Duration timeout,
                                        const fs::path& out_file, const fs::path& in_file) const {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto opts = options(timeout);
  opts.stdout_file = out_file;
  opts.stdin_file = in_file;
  return process::run(argv, opts);
}

process::Result GitSession::gh(const std::vector<std::string>& args, process::Duration timeout) const {
  std::vector<std::string> argv = {"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto opts = options(timeout);
  opts.env = gh_env_;
  return process::run(argv, opts);
}

PublicationLink::PublicationLink(const GitSession& git) {
  const fs::path& project = git.work_tree();
  dir_ = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_ < 0) throw process::Error("cannot open " + project.string() + ": " + std::strerror(errno));
  // Whatever the build left as .git is data: it goes, as the project itself will.
  if (::unlinkat(dir_, ".git", 0) != 0 && errno != ENOENT) {
    if (const auto ec = remove_tree(project / ".git"))
      throw process::Error("cannot remove the build's .git: " + ec.message());
  }
  if (::symlinkat(git.git_dir().c_str(), dir_, ".git") != 0) {
    const int error = errno;
    ::close(dir_);
    dir_ = -1;
    throw process::Error("cannot link " + (project / ".git").string() + ": " + std::strerror(error));
  }
}

PublicationLink::~PublicationLink() {
  if (dir_ < 0) return;
  ::unlinkat(dir_, ".git", 0);
  ::close(dir_);
}

std::string git_failure(const std::string& step, const process::Result& result) {
  return fmt::format("{} exited with status {}: {}", step, result.exit_code,
                     text::last_chars(text::trim(result.err), 500));
}

namespace {

// One directory on the way down: its name in its parent, its identity (to find the parent again through
// "..", which a build could not have moved once it has ended) and the entries in it that stay.
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> kept;
};

std::string level_path(const fs::path& base, const std::vector<Level>& levels, std::string_view last = {}) {
  fs::path p = base;
  for (std::size_t i = 1; i < levels.size(); ++i) p /= levels[i].name;
  if (!last.empty()) p /= std::string(last);
  return p.string();
}

bool kept(const Level& level, std::string_view name) {
  return std::find(level.kept.begin(), level.kept.end(), name) != level.kept.end();
}

// Opens the directory `name` in `parent` for the walk, giving the owner back reading, writing and
// entering first; -1 with errno when it cannot.
int enter(int parent, const char* name, struct stat& st) {
  // The mode changes on the entry opened without following it, which must still be the one listed.
  const UniqueFd entry(open_entry(parent, name, st));
  if (!entry.valid()) return -1;
  if ((st.st_mode & S_IRWXU) != S_IRWXU && chmod_fd(entry.get(), (st.st_mode & 07777) | S_IRWXU) != 0) return -1;
  return ::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The next subdirectory of `fd` to walk into, after unlinking every other entry it holds; empty when
// none is left. Entries that cannot go are kept in `level` and reported once.
std::optional<std::string> clear_files(int fd, Level& level, const fs::path& base,
                                       const std::vector<Level>& levels, unsigned& count, int& first_error) {
  const int listing = ::dup(fd);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (!dir) {
    if (listing >= 0) ::close(listing);
    if (first_error == 0) first_error = errno;
    return std::nullopt;
  }
  std::optional<std::string> next;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || kept(level, name)) continue;
    if ((++count & 255) == 0) keep_alive();
    if (::unlinkat(fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
    int error = errno;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      next = std::string(name);
      break;
    }
    if (error == 0) error = errno;
    if (first_error == 0) first_error = error;
    log::get(COMPONENT)
        .warning("Cannot remove {}: {}", level_path(base, levels, name), std::strerror(error));
    level.kept.emplace_back(name);
  }
  ::closedir(dir);
  return next;
}

}  // namespace

std::error_code remove_tree(const fs::path& dir) {
  const fs::path parent_path = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const int top_parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_parent < 0) return {errno, std::generic_category()};
  struct stat parent_st {};
  ::fstat(top_parent, &parent_st);

  const std::string top_name = dir.filename().string();
  if (::unlinkat(top_parent, top_name.c_str(), 0) == 0 || errno == ENOENT) {
    ::close(top_parent);
    return {};
  }
  struct stat st {};
  if (::fstatat(top_parent, top_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    const int error = errno == 0 ? EPERM : errno;
    ::close(top_parent);
    return {error, std::generic_category()};
  }

  // The walk holds one descriptor whatever the depth: a parent is opened again through "..", and
  // checked to be the directory it left.
  std::vector<Level> levels;
  levels.push_back({"", parent_st.st_dev, parent_st.st_ino, {}});
  int first_error = 0;
  unsigned count = 0;
  int fd = enter(top_parent, top_name.c_str(), st);
  ::close(top_parent);
  if (fd < 0) return {errno, std::generic_category()};
  levels.push_back({top_name, st.st_dev, st.st_ino, {}});

  while (levels.size() > 1) {
    const auto next = clear_files(fd, levels.back(), parent_path, levels, count, first_error);
    if (next) {
      struct stat child {};
      int child_fd = -1;
      if (::fstatat(fd, next->c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0)
        child_fd = enter(fd, next->c_str(), child);
      if (child_fd < 0) {
        const int error = errno;
        if (first_error == 0) first_error = error;
        log::get(COMPONENT)
            .warning("Cannot remove {}: {}", level_path(parent_path, levels, *next), std::strerror(error));
        levels.back().kept.push_back(*next);
        continue;
      }
      ::close(fd);
      fd = child_fd;
      levels.push_back({*next, child.st_dev, child.st_ino, {}});
      continue;
    }
    // This directory is as empty as it gets: back up and remove it.
    const Level done = std::move(levels.back());
    levels.pop_back();
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    struct stat up_st {};
    if (up < 0 || ::fstat(up, &up_st) != 0 || up_st.st_dev != levels.back().dev ||
        up_st.st_ino != levels.back().ino) {
      if (up >= 0) ::close(up);
      log::get(COMPONENT)
          .warning("Cannot remove {}: its parent moved during the removal",
                   level_path(parent_path, levels, done.name));
      return {ESTALE, std::generic_category()};
    }
    fd = up;
    if (::unlinkat(fd, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      const int error = errno;
      if (first_error == 0) first_error = error;
      if (done.kept.empty())
        log::get(COMPONENT)
            .warning("Cannot remove {}: {}", level_path(parent_path, levels, done.name),
                     std::strerror(error));
      levels.back().kept.push_back(done.name);
    }
  }
  ::close(fd);
  return {first_error, std::generic_category()};
}

std::error_code remove_git_dir(const fs::path& dir) {
  const fs::path repository = repository_of(dir);
  std::error_code ec;
  std::error_code removed;
  if (fs::symlink_status(repository, ec).type() != fs::file_type::not_found) removed = remove_tree(repository);
  // The repositories' directory goes with its last repository: the projects directory is left as empty
  // as the agent found it.
  if (!removed) ::rmdir(repository.parent_path().c_str());
  return removed;
}

}  // namespace quorvane::agent

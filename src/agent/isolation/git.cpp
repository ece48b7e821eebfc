#include "agent/isolation/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Overrides of what a repository's own files could make git run. Set through the environment, so
// that gh's git children (remote add, push) get them as well.
const std::pair<const char*, const char*> kOverrides[] = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"safe.bareRepository", "explicit"},
    // A nested repository is recorded as a link, never looked into with its own configuration.
    {"diff.ignoreSubmodules", "all"},
    {"submodule.recurse", "false"},
};

std::size_t inherited_config_count() {
  const char* count = std::getenv("GIT_CONFIG_COUNT");
  if (!count || !*count) return 0;
  char* end = nullptr;
  const unsigned long n = std::strtoul(count, &end, 10);
  return *end == '\0' && n < 1000 ? n : 0;
}

// The filter drivers the effective configuration defines: "lfs" for filter.lfs.clean and so on.
std::vector<std::string> filter_drivers(const std::string& output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view key(output.data() + start, end - start);
    start = end + 1;
    if (key.empty()) continue;
    const std::size_t last = key.rfind('.');
    if (!key.starts_with("filter.") || last == std::string_view::npos || last <= 7) {
      throw process::Error(fmt::format("unexpected git configuration key '{}'", key));
    }
    std::string name(key.substr(7, last - 7));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

GitSession::GitSession(fs::path project_dir, process::Duration timeout) : work_tree_(fs::absolute(project_dir)) {
  env_ = {{"GIT_DIR", git_dir().string()},
          {"GIT_WORK_TREE", work_tree_.string()},
          {"GIT_CEILING_DIRECTORIES", work_tree_.parent_path().string()}};

  // Filter drivers defined anywhere in the configuration lose their commands: a .gitattributes
  // written by the build may name any of them for any file.
  const auto listed = git({"config", "-z", "--name-only", "--get-regexp", R"(^filter\..+\.(clean|smudge|process)$)"},
                          timeout);
  if (listed.exit_code != 0 && listed.exit_code != 1) throw process::Error(git_failure("git config", listed));
  // Decoding turned bytes that are not UTF-8 into U+FFFD: such a name could not be matched again.
  if (listed.out.find("\xEF\xBF\xBD") != std::string::npos) {
    throw process::Error("git configuration names a filter driver that is not UTF-8");
  }
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [key, value] : kOverrides) overrides.emplace_back(key, value);
  for (const auto& name : filter_drivers(listed.out)) {
    for (const char* key : {"clean", "smudge", "process"}) overrides.emplace_back("filter." + name + "." + key, "");
    overrides.emplace_back("filter." + name + ".required", "false");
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

std::error_code remove_git_dir(const fs::path& dir) { return remove_tree(dir / ".git"); }

}  // namespace quorvane::agent

#include "agent/isolation/git.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "agent/isolation/child_step.hpp"
#include "agent/loop/notify.hpp"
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
  return process::run(argv, options(timeout));
}

std::string git_failure(const std::string& step, const process::Result& result) {
  return fmt::format("{} exited with status {}: {}", step, result.exit_code,
                     text::last_chars(text::trim(result.err), 500));
}

namespace {

// Deeper trees are left in place (an error) rather than risk the stack; each level holds a descriptor.
constexpr unsigned kMaxDepth = 512;

// Removes `name` in the directory `parent` (a descriptor), recursively; 0 or an errno value.
int remove_entry(int parent, const char* name, unsigned depth, unsigned& count) {
  if ((++count & 255) == 0) notify::watchdog();
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM && errno != EACCES) return errno;
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // Not a directory: unlink failed for a reason of the parent, which the caller has made writable.
    return ::unlinkat(parent, name, 0) == 0 ? 0 : errno;
  }
  if (depth >= kMaxDepth) return ENAMETOOLONG;
  // A directory (fstatat did not follow a link): give the owner back reading, writing and entering.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
    return errno;
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int error = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (const int e = remove_entry(fd, entry->d_name, depth + 1, count); e != 0 && error == 0) error = e;
  }
  ::closedir(dir);
  if (error != 0) return error;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

std::error_code remove_tree(const fs::path& dir) {
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  unsigned count = 0;
  const int error = remove_entry(fd, dir.filename().c_str(), 0, count);
  ::close(fd);
  return {error, std::generic_category()};
}

std::error_code remove_git_dir(const fs::path& dir) { return remove_tree(dir / ".git"); }

}  // namespace quorvane::agent

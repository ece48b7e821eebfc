#include "agent/isolation/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "agent/isolation/keep_alive.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Whether openat2 is there; unknown until the first call.
std::atomic<int> g_openat2{-1};

int open_by_openat2(int dir, const std::string& relative, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// One name at a time: each directory on the way as an O_PATH descriptor opened without following.
int open_by_steps(int dir, std::string_view relative, int flags) {
  UniqueFd here;
  int at = dir;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = relative.find('/', start);
    const std::string name(relative.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    const bool last = end == std::string_view::npos || relative.find_first_not_of('/', end) == std::string_view::npos;
    if (name == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!name.empty() && name != ".") {
      if (last) return ::openat(at, name.c_str(), flags);
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      here.reset(next);
      at = here.get();
    } else if (last) {
      return ::openat(at, ".", flags);
    }
    if (end == std::string_view::npos) return ::openat(at, ".", flags);
    start = end + 1;
  }
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_beneath(int dir, std::string_view relative, int flags) {
  if (relative.empty() || relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  // No way up, whatever the kernel would allow below the directory.
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    if (relative.substr(start, end - start) == "..") {
      errno = EXDEV;
      return -1;
    }
    start = end + 1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  if (g_openat2.load() != 0) {
    fd = open_by_openat2(dir, std::string(relative), flags);
    if (fd < 0 && errno == ENOSYS) {
      g_openat2.store(0);
    } else {
      g_openat2.store(1);
    }
  }
  if (g_openat2.load() == 0) fd = open_by_steps(dir, relative, flags);
  if (fd < 0) return -1;
  // O_PATH with O_NOFOLLOW stops at a link instead of refusing it.
  struct stat st {};
  if ((flags & O_PATH) != 0 && (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode))) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

int open_entry(int dir, const char* name, const struct stat& expected) {
  const int fd = ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino ||
      (st.st_mode & S_IFMT) != (expected.st_mode & S_IFMT)) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  return fd;
}

int chown_fd(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }

int chmod_fd(int fd, mode_t mode) {
  // fchmod refuses O_PATH descriptors; the descriptor's own entry in /proc names the same inode, and
  // the caller has made sure it is no link.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (::fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::chmod(proc, mode);
}

std::optional<std::string> read_plain_file(int dir, std::string_view relative, std::size_t cap) {
  // Non-blocking: a FIFO put in a link's place opens at once and reads nothing.
  const UniqueFd fd(open_beneath(dir, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > cap)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::string WalkPlace::path(std::string_view name) const {
  std::string out = root_.string();
  for (const auto& n : names_) (out += '/') += n;
  if (!name.empty()) (out += '/') += name;
  return out;
}

std::string WalkPlace::relative(std::string_view name) const {
  std::string out;
  for (const auto& n : names_) (out += n) += '/';
  return out += name;
}

void walk_tree(const fs::path& root, const TreeVisit& visit, const WalkOptions& options) {
  // One level on the way down: the directory's identity, to find it again through "..", and the names
  // of the subdirectories still to walk.
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;
  };
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) fail(errno, "open " + root.string());
  std::vector<Level> levels;
  WalkPlace place(root);
  std::uint64_t count = 0;

  auto enter_level = [&] {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, "stat " + place.path());
    Level level{st.st_dev, st.st_ino, {}};
    std::vector<std::string> names;
    {
      const int listing = ::dup(fd.get());
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (!dir) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        fail(error, "read " + place.path());
      }
      ::rewinddir(dir);
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || (options.skip_top_git && levels.empty() && name == ".git")) continue;
        if (++count > options.limits.entries) {
          ::closedir(dir);
          throw WalkLimitError(fmt::format("{} holds more than {} files and directories", root.string(),
                                           options.limits.entries));
        }
        if ((count & 255) == 0) keep_alive();
        names.emplace_back(name);
      }
      ::closedir(dir);
    }
    for (const auto& name : names) {
      struct stat entry {};
      if (::fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fail(errno, "stat " + place.path(name));
      }
      if (visit(fd.get(), name.c_str(), entry, place) && S_ISDIR(entry.st_mode)) level.subdirs.push_back(name);
    }
    levels.push_back(std::move(level));
  };

  enter_level();
  while (!levels.empty()) {
    Level& here = levels.back();
    if (here.subdirs.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      place.pop();
      UniqueFd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
          st.st_ino != levels.back().ino)
        fail(ESTALE, "walk back to " + place.path());
      fd = std::move(up);
      continue;
    }
    const std::string name = std::move(here.subdirs.back());
    here.subdirs.pop_back();
    if (levels.size() > options.limits.depth)
      throw WalkLimitError(
          fmt::format("{} is more than {} directories deep", root.string(), options.limits.depth));
    UniqueFd child(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid() && options.live && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
    if (!child.valid()) fail(errno, "open " + place.path(name));
    fd = std::move(child);
    place.push(name);
    enter_level();
  }
}

}  // namespace quorvane::agent

#include "agent/isolation/build_user.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/home/paths.hpp"
#include "agent/isolation/keep_alive.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/log/log.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A descriptor closed with the object.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Called for an entry of a directory (a descriptor), with its status as found (no link followed) and
// its path for messages; true walks into a directory.
using Visit =
    std::function<bool(int dir, const std::string& name, const struct stat& st, const fs::path& path)>;

// Every entry below `root`, parents first, at any depth, holding one
// descriptor: a parent is opened again through ".." and must be the directory the walk left.
void walk(const fs::path& root, const Visit& visit) {
  struct Level {
    fs::path path;
    dev_t dev;
    ino_t ino;
    std::vector<std::string> subdirs;
  };
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail(errno, "open " + root.string());
  std::vector<Level> levels;
  unsigned count = 0;

  auto enter_level = [&](fs::path path) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail(errno, "stat " + path.string());
    Level level{std::move(path), st.st_dev, st.st_ino, {}};
    std::vector<std::string> names;
    {
      const int listing = ::dup(fd.get());
      DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
      if (!dir) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        fail(error, "read " + level.path.string());
      }
      ::rewinddir(dir);
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
      }
      ::closedir(dir);
    }
    for (const auto& name : names) {
      if ((++count & 255) == 0) keep_alive();
      struct stat entry {};
      if (::fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fail(errno, "stat " + (level.path / name).string());
      }
      if (visit(fd.get(), name, entry, level.path / name) && S_ISDIR(entry.st_mode))
        level.subdirs.push_back(name);
    }
    levels.push_back(std::move(level));
  };

  enter_level(root);
  while (!levels.empty()) {
    Level& here = levels.back();
    if (here.subdirs.empty()) {
      levels.pop_back();
      if (levels.empty()) break;
      Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st {};
      if (up.get() < 0 || ::fstat(up.get(), &st) != 0 || st.st_dev != levels.back().dev ||
          st.st_ino != levels.back().ino)
        fail(ESTALE, "walk back to " + levels.back().path.string());
      fd.reset(up.get() < 0 ? -1 : ::dup(up.get()));
      continue;
    }
    const std::string name = std::move(here.subdirs.back());
    here.subdirs.pop_back();
    Fd child(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.get() < 0) fail(errno, "open " + (here.path / name).string());
    fd.reset(::dup(child.get()));
    if (fd.get() < 0) fail(errno, "dup");
    enter_level(here.path / name);
  }
}

void chown_entry(int dir, const std::string& name, uid_t uid, gid_t gid, const fs::path& path) {
  if (::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
    fail(errno, "chown " + path.string());
}

}  // namespace

std::string build_user_name(const std::string& instance_id) {
  return instance_id.empty() ? std::string(kBuildUserName) : std::string(kBuildUserName) + "-" + instance_id;
}

std::string build_user_command(const std::string& name) {
  return "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " + name;
}

BuildUserLookup find_build_user(const std::string& name) {
  BuildUserLookup found;
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) {
    found.problem = "the build user " + name + " does not exist: " + build_user_command(name);
    return found;
  }
  if (pw->pw_uid == 0 || pw->pw_gid == 0 || pw->pw_uid == kOverflowId || pw->pw_gid == kOverflowId ||
      pw->pw_uid == ::geteuid() || pw->pw_gid == ::getegid()) {
    found.problem = "the build user " + name + " (uid " + std::to_string(pw->pw_uid) + ", gid " +
                    std::to_string(pw->pw_gid) +
                    ") shares its uid or group with root, the agent or the overflow user: give it ids of its own "
                    "(userdel " + name + "; " + build_user_command(name) + ")";
    return found;
  }
  // The directory above a project is opened to this group: it must be the build user's alone.
  const group* gr = ::getgrgid(pw->pw_gid);
  if (!gr || name != gr->gr_name || (gr->gr_mem && gr->gr_mem[0])) {
    found.problem = "the build user " + name + " has no group of its own (gid " + std::to_string(pw->pw_gid) +
                    "): give it one (userdel " + name + "; " + build_user_command(name) + ")";
    return found;
  }
  found.user = BuildUser{pw->pw_uid, pw->pw_gid, name};
  return found;
}

BuildUserLookup find_build_user() { return find_build_user(build_user_name(config::get_settings().instance_id)); }

void hand_over_project(const fs::path& project, uid_t uid, gid_t gid) {
  if (::lchown(project.c_str(), uid, gid) != 0) fail(errno, "chown " + project.string());
  walk(project, [&](int dir, const std::string& name, const struct stat&, const fs::path& path) {
    chown_entry(dir, name, uid, gid, path);
    return true;
  });
}

Settled settle_project(const fs::path& project, uid_t builder, uid_t owner, gid_t group) {
  Settled settled;
  auto& log = log::get(COMPONENT);
  // Set-user-ID and set-group-ID bits go; directories get their owner's rights back, so that the
  // agent can read, publish and remove what the build locked.
  auto safe_mode = [](const struct stat& st) {
    mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
    return mode;
  };
  auto settle = [&](int dir, const std::string& name, const struct stat& st, const fs::path& path) {
    if (st.st_uid != builder && st.st_uid != owner) {
      if (S_ISDIR(st.st_mode))
        fail(EPERM,
             "a directory of uid " + std::to_string(st.st_uid) + " is in the project: " + path.string());
      if (::unlinkat(dir, name.c_str(), 0) != 0) fail(errno, "remove " + path.string());
      log.warning("Removed {} from the project: it belongs to uid {}, not to the build", path.string(),
                  st.st_uid);
      ++settled.removed;
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (builder != owner) chown_entry(dir, name, owner, group, path);
      return false;
    }
    const mode_t mode = safe_mode(st);
    if (builder != owner)
      chown_entry(dir, name, owner, group, path);  // before: chown may drop the bits again
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      log.warning("Cleared the set-user-ID/set-group-ID bits of {}", path.string());
      ++settled.stripped;
    }
    if (mode != (st.st_mode & 07777) && ::fchmodat(dir, name.c_str(), mode, 0) != 0)
      fail(errno, "chmod " + path.string());
    return true;
  };
  struct stat top {};
  if (::lstat(project.c_str(), &top) != 0) fail(errno, "stat " + project.string());
  if (!S_ISDIR(top.st_mode)) fail(ENOTDIR, project.string());
  if (top.st_uid != builder && top.st_uid != owner)
    fail(EPERM, "the project belongs to uid " + std::to_string(top.st_uid));
  if (builder != owner && ::lchown(project.c_str(), owner, group) != 0)
    fail(errno, "chown " + project.string());
  if (::chmod(project.c_str(), safe_mode(top)) != 0) fail(errno, "chmod " + project.string());
  walk(project, settle);
  return settled;
}

}  // namespace quorvane::agent

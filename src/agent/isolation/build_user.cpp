/*
 * Finds the unprivileged account that a root agent's builds run as, gives a project tree to it and
 * takes the tree back afterwards. The lookup yields either a usable user or a problem sentence
 * carrying the command that fixes it. hand_over_project changes owners only; settle_project walks
 * the tree after the build, removes what a third user owns, clears the set-ID bits and restores
 * the owner. The build's processes must be gone by then, or they could alter entries already
 * settled.
 */
#include "agent/isolation/build_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "agent/home/paths.hpp"
#include "agent/isolation/keep_alive.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/log/log.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The entry `name` of `dir`, opened without following it, gets `uid`:`gid`, and `mode` unless it is a
// link (a link's mode means nothing, and changing it through a path would follow it).
void change_entry(int dir, const char* name, const struct stat& st, uid_t uid, gid_t gid,
                  std::optional<mode_t> mode, const WalkPlace& place) {
  // One descriptor serves both changes, so owner and mode land on the same entry even if its name
  // is replaced in between.
  const UniqueFd fd(open_entry(dir, name, st));
  if (!fd.valid()) fail(errno, "open " + place.path(name));
  if ((st.st_uid != uid || st.st_gid != gid) && chown_fd(fd.get(), uid, gid) != 0)
    fail(errno, "chown " + place.path(name));
  if (mode && !S_ISLNK(st.st_mode) && chmod_fd(fd.get(), *mode) != 0) fail(errno, "chmod " + place.path(name));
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
  // The record lies in storage of the C library that a later lookup may overwrite, so its ids are
  // copied into the result.
  const passwd* pw = ::getpwnam(name.c_str());
  if (!pw) {
    found.problem = "the build user " + name + " does not exist: " + build_user_command(name);
    return found;
  }
  // Uid and gid are tested apart: an account with uid 990 but gid 0 is refused too.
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
  // gr_mem ends with a null pointer, so a first element that is not null means the group lists a
  // member.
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
  walk_tree(project, [&](int dir, const char* name, const struct stat& st, const WalkPlace& place) {
    // No mode is passed: the build gets its files with the permissions they have.
    change_entry(dir, name, st, uid, gid, std::nullopt, place);
    return true;
  }, {.limits = kWalkLimits});
}

Settled settle_project(const fs::path& project, uid_t builder, uid_t owner, gid_t group) {
  Settled settled;
  auto& log = log::get(COMPONENT);
  // Set-user-ID and set-group-ID bits go; directories get their owner's rights back, so that the
  // agent can read, publish and remove what the build locked.
  auto safe_mode = [](const struct stat& st) {
    // A file of 04755 becomes 0755, and a directory of 02500 becomes 0700. The sticky bit stays.
    mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (S_ISDIR(st.st_mode)) mode |= S_IRWXU;
    return mode;
  };
  auto settle = [&](int dir, const char* name, const struct stat& st, const WalkPlace& place) {
    // This comes before any chown, which would otherwise give a hard-linked file of another user
    // to the owner. Unlinking drops only the name in the project; the file keeps its other names.
    // A directory is refused, since unlinkat with flags 0 does not remove one.
    if (st.st_uid != builder && st.st_uid != owner) {
      if (S_ISDIR(st.st_mode))
        fail(EPERM, "a directory of uid " + std::to_string(st.st_uid) + " is in the project: " + place.path(name));
      if (::unlinkat(dir, name, 0) != 0) fail(errno, "remove " + place.path(name));
      log.warning("Removed {} from the project: it belongs to uid {}, not to the build", place.path(name),
                  st.st_uid);
      ++settled.removed;
      return false;
    }
    const mode_t mode = safe_mode(st);
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      log.warning("Cleared the set-user-ID/set-group-ID bits of {}", place.path(name));
      ++settled.stripped;
    }
    // Owner first, mode after (chown may drop the bits again), both on the entry opened once.
    const bool chown = builder != owner;
    // When builder and owner are the same, an entry whose mode already fits is not opened at all.
    const bool chmod = !S_ISLNK(st.st_mode) && mode != (st.st_mode & 07777);
    if (chown || chmod)
      change_entry(dir, name, st, chown ? owner : st.st_uid, chown ? group : st.st_gid,
                   chmod || chown ? std::optional<mode_t>(mode) : std::nullopt, place);
    return !S_ISLNK(st.st_mode);
  };
  // O_PATH needs no read permission on the directory, so one the build locked still opens;
  // O_NOFOLLOW refuses a link put in its place.
  const UniqueFd top_fd(::open(project.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat top {};
  if (!top_fd.valid() || ::fstat(top_fd.get(), &top) != 0) fail(errno, "open " + project.string());
  if (top.st_uid != builder && top.st_uid != owner)
    fail(EPERM, "the project belongs to uid " + std::to_string(top.st_uid));
  if (builder != owner && chown_fd(top_fd.get(), owner, group) != 0) fail(errno, "chown " + project.string());
  // Done before the walk: an agent that is not root could not list a top directory left without
  // owner rights.
  if (chmod_fd(top_fd.get(), safe_mode(top)) != 0) fail(errno, "chmod " + project.string());
  walk_tree(project, settle, {.limits = kWalkLimits});
  return settled;
}

}  // namespace quorvane::agent

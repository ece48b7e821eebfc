// Who owns a project while a build runs in it. A root agent never lets a build run as root: the build
// runs as an unprivileged host user of its own, which owns the project (all but the agent's .git) for
// the run and hands it back afterwards, with every set-user-ID and set-group-ID bit gone and nothing
// left that belongs to anyone else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quorvane::agent {

// The dedicated system user builds run as when it exists (the operator guide creates it).
inline constexpr const char* kBuildUserName = "quorvane-build";
// Otherwise the overflow user and group.
inline constexpr uid_t kOverflowId = 65534;

struct BuildUser {
  uid_t uid = kOverflowId;
  gid_t gid = kOverflowId;
  std::string name;  // as the operator should read it: "quorvane-build" or "the overflow user"
};

// kBuildUserName when the system knows it (and it is no root), else the overflow ids.
BuildUser build_user();

// Gives `uid`:`gid` every entry of `project` and the directory itself, except the top-level .git,
// without following links, at any depth. Throws std::system_error when an entry cannot be changed.
void hand_over_project(const std::filesystem::path& project, uid_t uid, gid_t gid);

// What a build left, once it is made safe.
struct Settled {
  int stripped = 0;  // entries that lost a set-user-ID or set-group-ID bit
  int removed = 0;   // entries that belonged to neither the builder nor the agent (links to others' files)
};

// After a build: every entry of `project` (but the top-level .git) loses its set-user-ID and
// set-group-ID bits; one owned by neither `builder` nor `owner` is removed (a warning names it);
// the rest goes to `owner`:`group` when `builder` differs from `owner`. No link is followed, at any
// depth. Throws std::system_error when an entry cannot be checked or changed (a directory of someone
// else's, say): the project must then not be published.
Settled settle_project(const std::filesystem::path& project, uid_t builder, uid_t owner, gid_t group);

}  // namespace quorvane::agent

// Who owns a project while a build runs in it. A root agent never lets a build run as root: the build
// runs as an unprivileged host user of its own, which owns the project (a .git there is the build's) for
// the run and hands it back afterwards, with every set-user-ID and set-group-ID bit gone and nothing
// left that belongs to anyone else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::agent {

// The system user a root agent's builds run as (the package creates it). Never the overflow user
// (65534): that is `nobody`'s, and any process of `nobody`'s could read a build's environment.
inline constexpr const char* kBuildUserName = "quorvane-build";
inline constexpr uid_t kOverflowId = 65534;

struct BuildUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The build user's name: kBuildUserName, or "quorvane-build-<instance>" for a fleet instance, so that
// two instances on one host never build under one uid.
std::string build_user_name(const std::string& instance_id);

// The command that creates the build user `name`.
std::string build_user_command(const std::string& name);

// The build user of this agent (build_user_name of the instance_id setting), or why builds cannot run
// as it: unknown to the system, root's, the overflow user's, or sharing the agent's own group.
struct BuildUserLookup {
  std::optional<BuildUser> user;
  std::string problem;  // when there is none: the sentence to show, with the command that fixes it
};
BuildUserLookup find_build_user();
BuildUserLookup find_build_user(const std::string& name);

// Gives `uid`:`gid` every entry of `project` and the directory itself,
// without following links, at any depth. Throws std::system_error when an entry cannot be changed.
void hand_over_project(const std::filesystem::path& project, uid_t uid, gid_t gid);

// What a build left, once it is made safe.
struct Settled {
  int stripped = 0;  // entries that lost a set-user-ID or set-group-ID bit
  int removed = 0;   // entries that belonged to neither the builder nor the agent (links to others' files)
};

// After a build: every entry of `project` loses its set-user-ID and
// set-group-ID bits; one owned by neither `builder` nor `owner` is removed (a warning names it);
// the rest goes to `owner`:`group` when `builder` differs from `owner`. No link is followed, at any
// depth. Throws std::system_error when an entry cannot be checked or changed (a directory of someone
// else's, say): the project must then not be published.
Settled settle_project(const std::filesystem::path& project, uid_t builder, uid_t owner, gid_t group);

}  // namespace quorvane::agent

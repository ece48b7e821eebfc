// The agent's walks over what a build wrote: descriptor-relative, never through a link at any step,
// memory linear in depth (a name per level, never a path), with caps on depth and entries past which a
// walk stops with a reason the build fails with.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::agent {

// How far a walk over a project goes.
struct WalkLimits {
  std::size_t depth = 1024;        // directories below the top
  std::uint64_t entries = 500000;  // entries of every kind
};
inline constexpr WalkLimits kWalkLimits{};

// A walk met one of its caps: the tree is not the agent's to handle (the build fails, its tree goes).
class WalkLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A descriptor closed with the object.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Opens `relative` (no leading "/", no "..") below the directory `dir` without following a link at any
// step: openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one
// component at a time with O_NOFOLLOW. `flags` are open(2)'s; O_NOFOLLOW and O_CLOEXEC are added.
// -1 with errno (ELOOP for a link on the way) when it cannot.
int open_beneath(int dir, std::string_view relative, int flags);

// The entry `name` of `dir` as an O_PATH descriptor, never a link's target, checked to be the entry
// `expected` describes (device and inode). -1 with errno (ESTALE: it changed) when it cannot.
int open_entry(int dir, const char* name, const struct stat& expected);

// Owner and mode changed on an open descriptor (O_PATH included) of something that is no link.
int chown_fd(int fd, uid_t uid, gid_t gid);
int chmod_fd(int fd, mode_t mode);

// A regular file below `dir` read whole, through no link, never a special file, at most `cap` bytes:
// nothing when it is missing, is no plain file or is larger.
std::optional<std::string> read_plain_file(int dir, std::string_view relative, std::size_t cap);

// Where a walk is: the names from the top down, for messages only.
class WalkPlace {
 public:
  explicit WalkPlace(const std::filesystem::path& root) : root_(root) {}
  std::string path(std::string_view name = {}) const;
  // The same below the top, without it.
  std::string relative(std::string_view name) const;
  std::size_t depth() const { return names_.size(); }
  void push(std::string name) { names_.push_back(std::move(name)); }
  void pop() { names_.pop_back(); }

 private:
  std::filesystem::path root_;
  std::vector<std::string> names_;
};

// Called for each entry of a directory (`dir` its descriptor) with its status as found (no link
// followed); true walks into it when it is a directory. The visit may change the entry (its mode, say)
// but not replace it.
using TreeVisit = std::function<bool(int dir, const char* name, const struct stat& st, const WalkPlace& place)>;

struct WalkOptions {
  WalkLimits limits = kWalkLimits;
  bool skip_top_git = false;  // the top-level .git is left out
  // The tree may change under the walk (a build still runs): what vanishes on the way is passed over.
  bool live = false;
};

// Every entry below `root` (a directory, itself no link), parents first, holding one descriptor
// whatever the depth: a parent is opened again through ".." and must be the directory the walk left.
// Throws WalkLimitError past a cap, std::system_error when a directory cannot be read.
void walk_tree(const std::filesystem::path& root, const TreeVisit& visit, const WalkOptions& options = {});

}  // namespace quorvane::agent

/*
 * Works out which files or git objects a publication would carry, holds them to size limits and
 * searches them for secrets. The project directory is checked file by file below an open
 * descriptor; a commit is checked through git's object listings, whose raw output goes to a
 * scratch directory and is parsed there. Both ways scan names before a message may quote them and
 * check sizes before reading contents. An empty result means that nothing was found, a
 * SecretFinding says where and what, and a ScanError means that the check could not be finished or
 * a limit was exceeded, so callers must handle all three.
 */
#include "agent/isolation/publish_scan.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/isolation/child_env.hpp"
#include "agent/isolation/git.hpp"
#include "agent/isolation/keep_alive.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/process/process.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

// A private directory for git's raw answers, removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "quorvane-scan-XXXXXX").string();
    // mkdtemp replaces the X characters in `pattern` itself, so the string holds the real name
    // only after this call.
    if (ec || !::mkdtemp(pattern.data())) throw ScanError("Cannot make a scratch directory for the scan: nothing was published");
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing it, which matters because this
    // also runs while a ScanError unwinds the stack.
    fs::remove_all(dir_, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(const char* name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

[[noreturn]] void fail(const std::string& why) { throw ScanError(why + ": nothing was published"); }

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("Cannot read git's answer");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("Cannot read git's answer");
  return out;
}

// Empty pieces are dropped, so a run of separators counts as one: split at ' ', "100644 blob ab12
// 42" gives four fields despite the padding before the size. A last piece without a separator
// after it is kept.
std::vector<std::string> split_nul(const std::string& text, char separator = '\0') {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// git with raw output; a failure or a time-out ends the scan.
std::string git_raw(const GitSession& git, const std::vector<std::string>& args, const fs::path& out,
                    const fs::path& in = {}) {
  process::Result result;
  try {
    result = git.git_to_file(args, std::chrono::seconds(120), out, in);
  } catch (const process::Error& e) {
    fail(fmt::format("Cannot list what would be published ({})", e.what()));
  }
  // The answer is read only after git has exited with 0, so a list cut short by a failure is not
  // taken for a whole one.
  if (result.exit_code != 0) fail(git_failure("git " + args.front(), result));
  return read_whole(out);
}

std::string size_text(std::uint64_t bytes) {
  // Only whole millions get the short form: 5000000 gives "5 MB", 1500000 gives "1500000 bytes".
  return bytes % 1'000'000 == 0 ? fmt::format("{} MB", bytes / 1'000'000) : fmt::format("{} bytes", bytes);
}

}  // namespace

std::vector<std::string> files_to_publish(const GitSession& git) {
  const Scratch scratch;
  // Tracked files (-c) and untracked ones (-o), without those the ignore rules exclude. A path in
  // a merge conflict has several index entries and is listed for each, hence the sorting and
  // removal of duplicates below; otherwise its size would count more than once.
  auto files = split_nul(git_raw(git, {"ls-files", "-z", "-c", "-o", "--exclude-standard"}, scratch / "files"));
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

std::vector<std::string> files_to_publish(const fs::path& dir) {
  std::error_code ec;
  // Without a repository the directory is walked instead, and no ignore rules apply. A status that
  // cannot be read is not `not_found` either, so that case goes through GitSession too.
  if (fs::symlink_status(repository_of(dir), ec).type() != fs::file_type::not_found) {
    // The optional lets the session be built inside the try block and still be used after it.
    std::optional<GitSession> git;
    try {
      git.emplace(dir, std::chrono::seconds(60));
    } catch (const process::Error& e) {
      fail(fmt::format("Cannot list what would be published ({})", e.what()));
    }
    return files_to_publish(*git);
  }
  std::vector<std::string> files;
  try {
    walk_tree(dir, [&](int, const char* name, const struct stat& st, const WalkPlace& place) {
      // Sockets, pipes and devices are left out; a link is listed as itself, not as what it points
      // to.
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) files.push_back(place.relative(name));
      return S_ISDIR(st.st_mode);
    }, {.limits = kWalkLimits, .skip_top_git = true});
  } catch (const WalkLimitError& e) {
    fail(e.what());
  } catch (const std::system_error& e) {
    fail(fmt::format("Cannot list the files of {} ({})", dir.string(), e.what()));
  }
  return files;
}

namespace {

// The project's directory, for looking at its files by their names below it and through no link.
UniqueFd open_project(const fs::path& dir) {
  // O_PATH gives a descriptor that serves only as a starting point for lookups, so the directory
  // itself need not be readable.
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) fail(fmt::format("Cannot open {} ({})", dir.string(), std::strerror(errno)));
  return fd;
}

// The status of `file` below `top`, the file itself if it is a link; nothing when it is gone.
std::optional<struct stat> status_beneath(int top, const std::string& file) {
  // "a/b/c" is looked up as "c" in the opened directory "a/b"; a name without a slash leaves
  // `parent` invalid and is looked up in `top`. Only ENOENT, for the directory or the file, counts
  // as gone; another error ends the scan.
  const std::size_t slash = file.rfind('/');
  UniqueFd parent;
  if (slash != std::string::npos) {
    parent.reset(open_beneath(top, file.substr(0, slash), O_PATH | O_DIRECTORY));
    if (!parent.valid() && errno == ENOENT) return std::nullopt;
    if (!parent.valid()) fail(fmt::format("Cannot look at {} ({})", file, std::strerror(errno)));
  }
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  struct stat st {};
  if (::fstatat(parent.valid() ? parent.get() : top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(fmt::format("Cannot look at {} ({})", file, std::strerror(errno)));
  }
  return st;
}

}  // namespace

void check_publish_size(const fs::path& dir, const std::vector<std::string>& files, const PublishLimits& limits) {
  const UniqueFd top = open_project(dir);
  std::uint64_t total = 0;
  unsigned count = 0;
  for (const auto& file : files) {
    if ((++count & 255) == 0) keep_alive();
    const auto st = status_beneath(top.get(), file);
    if (!st) continue;  // tracked but deleted: git add drops it
    if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st->st_size);
    // A size equal to the limit passes, here and for the total. For a link, st_size is the length
    // of its target text.
    if (size > limits.file_bytes) fail(fmt::format("{} is larger than {}", file, size_text(limits.file_bytes)));
    total += size;
    if (total > limits.total_bytes) fail(fmt::format("The project is larger than {}", size_text(limits.total_bytes)));
  }
}

namespace {

std::optional<SecretFinding> scan_files(const fs::path& dir, const std::vector<std::string>& files,
                                        const std::vector<std::string>& secrets, const PublishLimits& limits) {
  const SecretScanner scanner(secrets);
  // Names first: every later message may then name the file.
  for (const auto& file : files) {
    if (auto kind = scanner.scan(file)) return SecretFinding{"a file name", std::move(*kind)};
  }
  check_publish_size(dir, files, limits);
  const UniqueFd top = open_project(dir);
  for (const auto& file : files) {
    keep_alive();
    // The status is taken afresh, since a file may have changed or gone since the size check.
    const auto st = status_beneath(top.get(), file);
    if (!st) continue;
    if (S_ISLNK(st->st_mode)) {
      // What a link says is published as its text.
      const std::size_t slash = file.rfind('/');
      // For a file at the top, dup gives `parent` a descriptor of its own, so that `top` stays
      // open for the files that follow.
      const UniqueFd parent(slash == std::string::npos ? ::dup(top.get())
                                                       : open_beneath(top.get(), file.substr(0, slash), O_PATH | O_DIRECTORY));
      std::string target(4096, '\0');
      // Without a slash, `slash + 1` wraps from npos to 0 and the whole name is used. readlinkat
      // adds no terminating null and returns the length, to which the string is cut below.
      const ssize_t n = parent.valid() ? ::readlinkat(parent.get(), file.substr(slash + 1).c_str(), target.data(), target.size()) : -1;
      if (n < 0) fail(fmt::format("Cannot read the link {} ({})", file, std::strerror(errno)));
      target.resize(static_cast<std::size_t>(n));
      StreamScan stream(scanner);
      if (auto kind = stream.feed(target)) return SecretFinding{file, std::move(*kind)};
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    // O_NONBLOCK keeps the open from hanging should the file have become a pipe since its status
    // was taken; fstat then checks that what was opened is a regular file. One that fails here is
    // reported as a finding rather than passed over.
    const UniqueFd in(open_beneath(top.get(), file, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat opened {};
    if (!in.valid() || ::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
      return SecretFinding{file, "a file that could not be read"};
    if (auto kind = scanner.scan_descriptor(in.get())) return SecretFinding{file, std::move(*kind)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SecretFinding> scan_for_secrets(const fs::path& dir, const std::vector<std::string>& secrets,
                                              const PublishLimits& limits) {
  return scan_files(dir, files_to_publish(dir), secrets, limits);
}

std::optional<SecretFinding> scan_for_secrets(const fs::path& dir) {
  return scan_for_secrets(dir, process_secret_values());
}

std::optional<SecretFinding> scan_for_secrets(const GitSession& git) {
  // Uses the caller's session for the listing, where the overloads taking a directory would build
  // another.
  return scan_files(git.work_tree(), files_to_publish(git), process_secret_values(), PublishLimits{});
}

std::optional<SecretFinding> scan_commit(const GitSession& git, const std::vector<std::string>& secrets,
                                         const PublishLimits& limits) {
  // Covers every object reachable from HEAD but from no remote-tracking branch, so a secret added
  // in one commit and deleted in a later one is still found. The list of object ids is made once
  // and fed to git twice, for sizes and then for contents; both answers come back in its order.
  const SecretScanner scanner(secrets);
  const Scratch scratch;

  // Which blob is which file, for the message; the names are scanned here too.
  std::map<std::string, std::string> paths;
  for (const auto& entry : split_nul(git_raw(git, {"ls-tree", "-r", "-z", "-l", "--full-tree", "HEAD"}, scratch / "tree"))) {
    // An entry reads "100644 blob ab12 42", a tab, then the path. Splitting at the first tab keeps
    // a path whole that contains tabs itself, and -z keeps git from quoting it.
    const std::size_t tab = entry.find('\t');
    if (tab == std::string::npos) fail("Cannot read git's list of files");
    const std::string path = entry.substr(tab + 1);
    if (auto kind = scanner.scan(path)) return SecretFinding{"a file name", std::move(*kind)};
    const auto fields = split_nul(entry.substr(0, tab), ' ');
    if (fields.size() < 3) fail("Cannot read git's list of files");
    // Files with the same content share one blob; emplace keeps the first path, which is enough
    // for a message.
    paths.emplace(fields[2], path);
  }

  const fs::path objects = scratch / "objects";
  const auto listed = split_nul(
      git_raw(git, {"rev-list", "--objects", "--no-object-names", "HEAD", "--not", "--remotes", "--"}, objects), '\n');
  if (listed.empty()) return std::nullopt;  // everything is on the remote already

  // Sizes before contents: nothing too large is read at all.
  std::uint64_t total = 0;
  const auto checked = split_nul(git_raw(git, {"cat-file", "--batch-check"}, scratch / "sizes", objects), '\n');
  // cat-file answers each id with one line, "ab12 blob 42". A missing object gives only two fields
  // and is refused below, as is a size too large for 64 bits.
  if (checked.size() != listed.size()) fail("Cannot read git's list of objects");
  for (const auto& line : checked) {
    const auto fields = split_nul(line, ' ');
    std::uint64_t size = 0;
    if (fields.size() != 3 ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      fail("Cannot read git's list of objects");
    }
    if (fields[1] == "blob" && size > limits.file_bytes) {
      const auto it = paths.find(fields[0]);
      fail(fmt::format("{} is larger than {}", it != paths.end() ? it->second : "A file of an earlier commit",
                       size_text(limits.file_bytes)));
    }
    // Trees and commits count towards the total as well, and so does each version of a file: ten
    // versions of 1 MB add 10 MB.
    total += size;
    if (total > limits.total_bytes) fail(fmt::format("The project is larger than {}", size_text(limits.total_bytes)));
  }

  const fs::path contents = scratch / "contents";
  process::Result result;
  try {
    // Not through git_raw, which would load the whole answer into memory; the file is read in
    // pieces instead.
    result = git.git_to_file({"cat-file", "--batch"}, std::chrono::seconds(120), contents, objects);
  } catch (const process::Error& e) {
    fail(fmt::format("Cannot read what would be published ({})", e.what()));
  }
  if (result.exit_code != 0) fail(git_failure("git cat-file", result));

  std::ifstream in(contents, std::ios::binary);
  if (!in) fail("Cannot read git's answer");
  std::string piece(SecretScanner::PIECE, '\0');
  for (std::size_t n = 0; n < listed.size(); ++n) {
    keep_alive();
    std::string header;
    if (!std::getline(in, header)) fail("Cannot read git's answer");
    const auto fields = split_nul(header, ' ');
    std::uint64_t size = 0;
    // Each object comes as a header line, exactly `size` bytes and a newline. Comparing the id
    // with the list shows that the reading position is still in step with git's output.
    if (fields.size() != 3 || fields[0] != listed[n] ||
        std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size).ec != std::errc()) {
      fail("Cannot read git's answer");
    }
    StreamScan stream(scanner);
    std::optional<std::string> kind;
    while (size > 0) {
      // With pieces of 1000 bytes, an object of 2500 would be read as 1000, 1000 and 500; an empty
      // object skips the loop.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, piece.size()));
      in.read(piece.data(), static_cast<std::streamsize>(want));
      if (static_cast<std::size_t>(in.gcount()) != want) fail("Cannot read git's answer");
      size -= want;
      keep_alive();
      // After a hit the remaining bytes are still read but no longer scanned, so that the object's
      // end can be checked before the finding is returned.
      if (!kind) kind = stream.feed(std::string_view(piece.data(), want));
    }
    // This also consumes the newline after the contents; left in place, it would be read as the
    // next object's header.
    if (in.get() != '\n') fail("Cannot read git's answer");
    if (!kind) continue;
    if (fields[1] == "blob") {
      const auto it = paths.find(fields[0]);
      return SecretFinding{it != paths.end() ? it->second : "a file of an earlier commit", std::move(*kind)};
    }
    // A tree object holds the names of its entries, so a hit there is reported as a file name
    // without quoting it.
    return SecretFinding{fields[1] == "tree" ? "a file name" : "the commit", std::move(*kind)};
  }
  return std::nullopt;
}

std::optional<SecretFinding> scan_commit(const GitSession& git) { return scan_commit(git, process_secret_values()); }

}  // namespace quorvane::agent

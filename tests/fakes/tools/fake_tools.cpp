#include "tools/fake_tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvane/process/process.hpp"

namespace quorvane::testing {
namespace {

// Returns the first regular file of that name, following links. Empty entries are skipped, so
// "/a::/b" tries /a and then /b. Directories that cannot be examined count as having no match.
std::filesystem::path find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / program;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  throw std::runtime_error("test needs " + program + " on PATH");
}

// The stand-ins read their knobs from the environment; the coding tool gets only what is named.
// Tests run as root without a sandbox too: there the stand-in acts as the CLI run by a user unless
// a test asks for root.
const bool standin_knobs_named = [] {
  ::setenv("QUORVANE_CODING_TOOL_ENV", kStandinToolEnv, 0);
  ::setenv("FAKE_CLAUDE_UID", kStandinUid, 0);
  return true;
}();

}  // namespace

std::filesystem::path fake_tools_dir() { return QUORVANE_FAKE_TOOLS_DIR; }

InstallDir::InstallDir(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path parent = ::geteuid() == 0 ? fs::path("/opt") : fs::path(QUORVANE_FAKE_TOOLS_SCRATCH);
  fs::create_directories(parent);
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed below " + parent.string());
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700; this makes it 0755 so that other users can enter
  // and list it.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Adds search permission on each directory from `parent` up to, but not including, the root.
  // Errors are ignored because some of them may belong to another user.
  for (fs::path p = parent; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
  }
}

InstallDir::~InstallDir() { remove_tree(path_); }

// Reports no failure, so the destructor above can call it. A root that does not exist counts as
// removed at the first attempt.
void remove_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  // Deleting an entry needs permissions on its directory, not on the entry, so only directories
  // are changed. Each is changed before the iterator moves on to enter it.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links; without the second test a link would change the mode of a
    // directory outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The iterator visits what is below the root but not the root itself.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

ToolBin::ToolBin(std::initializer_list<std::string> programs) {
  for (const auto& program : programs) {
    const bool standin = program == "claude" || program == "gh";
    const auto target = standin ? fake_tools_dir() / program : find_on_path(program);
    std::filesystem::create_symlink(target, dir_.path() / program);
  }
}

// Fields end in a zero byte, so arguments may contain newlines. "call", "cwd=/w", "env:HOME",
// "arg=-p", "end" yields one call in /w with HOME unset and the argument "-p". Fields of an
// unknown kind are skipped.
std::vector<ToolCall> read_calls(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<ToolCall> calls;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t end = data.find('\0', pos);
    // The last field lacks its zero byte, as when the writer was cut off.
    if (end == std::string::npos) throw std::runtime_error("truncated tool record in " + file.string());
    const std::string_view field(data.data() + pos, end - pos);
    pos = end + 1;
    if (field == "call") {
      calls.emplace_back();
    } else if (field == "end") {
      continue;
    } else if (calls.empty()) {
      throw std::runtime_error("malformed tool record in " + file.string());
    } else if (field.starts_with("cwd=")) {
      calls.back().cwd = field.substr(4);
    } else if (field.starts_with("arg=")) {
      calls.back().args.emplace_back(field.substr(4));
    } else if (field.starts_with("env:")) {
      const auto item = field.substr(4);
      // Splits at the first '=', so "env:A=b=c" gives A the value "b=c". "env:A=" is an empty
      // value, while "env:A" means unset.
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) calls.back().env[std::string(item)] = std::nullopt;
      else calls.back().env[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    }
  }
  return calls;
}

GitTestEnv::GitTestEnv() = default;

std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  process::Options options;
  options.cwd = dir;
  const auto result = process::run(args, options);
  // EXPECT does not stop the test: after a failure the caller still gets whatever git printed.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

StallingGit::StallingGit(const std::filesystem::path& real_git, const std::string& step) {
  // Only the first argument is compared, so with step "push" the call `git push origin` stalls for
  // 30 seconds. Both branches use exec, so the process the caller started becomes sleep or git
  // itself, and a signal sent to it reaches that program directly.
  write_file(dir_ / "git", "#!/bin/sh\n[ \"$1\" = " + step + " ] && exec /bin/sleep 30\nexec '" + real_git.string() +
                               "' \"$@\"\n");
  std::filesystem::permissions(dir_ / "git", std::filesystem::perms::owner_all);
}

}  // namespace quorvane::testing

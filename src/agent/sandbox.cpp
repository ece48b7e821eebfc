#include "agent/sandbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "quorvane/process/process.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Paths are handed to bwrap resolved, since it mounts on what the names lead to.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : out;
}

bool under(const fs::path& p, const fs::path& dir) {
  const auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// The arguments every sandboxed run shares, before the tool-specific mounts.
std::vector<std::string> base_arguments(const fs::path& bwrap) {
  return {bwrap.string(), "--die-with-parent", "--new-session", "--unshare-pid", "--ro-bind", "/", "/",
          "--dev",        "/dev",              "--proc",        "/proc",         "--tmpfs",   "/tmp"};
}

}  // namespace

std::optional<fs::path> find_program(std::string_view program, std::string_view path) {
  if (program.find('/') != std::string_view::npos) {
    if (::access(std::string(program).c_str(), X_OK) == 0) return fs::path(program);
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(program);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return fs::absolute(candidate, ec);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> probe_bwrap(const fs::path& bwrap) {
  std::vector<std::string> argv = base_arguments(bwrap);
  argv.insert(argv.end(), {"--", "/bin/true"});
  process::Options options;
  options.clear_env = true;
  options.timeout = std::chrono::seconds(20);
  try {
    const auto result = process::run(argv, options);
    if (result.exit_code == 0) return std::nullopt;
    std::string why = result.err.substr(0, result.err.find('\n'));
    if (why.empty()) why = fmt::format("exit {}", result.exit_code);
    return why;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

SandboxChoice choose_sandbox(std::string_view setting, std::string_view search_path) {
  SandboxChoice choice;
  if (setting == "off") {
    choice.reason = "build_sandbox is off";
    return choice;
  }
  const bool asked = !setting.empty();
  const auto bwrap = find_program("bwrap", search_path);
  std::optional<std::string> broken;
  if (!bwrap) {
    broken = "bwrap is not installed";
  } else {
    broken = probe_bwrap(*bwrap);
    if (broken) broken = "bwrap cannot run: " + *broken;
  }
  if (!broken) {
    choice.mode = SandboxMode::bwrap;
    choice.bwrap = *bwrap;
    choice.reason = asked ? "build_sandbox is bwrap" : "bwrap is installed and works";
    return choice;
  }
  if (!asked) {
    choice.reason = *broken;
    return choice;
  }
  choice.mode = SandboxMode::bwrap;
  choice.usable = false;
  choice.reason = fmt::format("build_sandbox is {} but {}", setting, *broken);
  return choice;
}

std::vector<std::string> sandboxed_argv(const fs::path& bwrap, const SandboxLayout& layout, const fs::path& project_dir,
                                        const std::vector<std::string>& tool, const config::Environment& env) {
  std::vector<std::string> argv = base_arguments(bwrap);
  auto mount = [&argv](std::string_view how, const fs::path& from, const fs::path& to) {
    argv.emplace_back(how);
    argv.push_back(from.string());
    argv.push_back(to.string());
  };
  // The tool's own programs may live below /tmp (a test's stand-ins, a checkout they source helpers
  // from): the top directory below /tmp holding each PATH entry there, and holding the target of each
  // link in it, stays visible, read-only like the rest.
  std::vector<fs::path> tmp_tops;
  auto keep_top = [&](const fs::path& r) {
    const fs::path below = r.lexically_relative("/tmp");
    if (!under(r, "/tmp") || below == ".") return;
    const fs::path top = fs::path("/tmp") / *below.begin();
    if (std::find(tmp_tops.begin(), tmp_tops.end(), top) == tmp_tops.end() && directory_at(top))
      tmp_tops.push_back(top);
  };
  for (const auto& [name, value] : env) {
    if (name != "PATH") continue;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = value.find(':', start);
      const fs::path dir = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const fs::path r = dir.is_absolute() ? resolved(dir) : fs::path();
      if (!r.empty() && under(r, "/tmp") && directory_at(r)) {
        keep_top(r);
        std::error_code ec;
        for (auto it = fs::directory_iterator(r, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
          if (it->is_symlink(ec)) keep_top(resolved(it->path()));
        }
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  if (!tool.empty()) keep_top(resolved(tool.front()));
  for (const auto& top : tmp_tops) mount("--ro-bind", top, top);

  std::vector<fs::path> covered;  // made read-only once every mount below them is in place
  auto hide = [&](const fs::path& p) {
    // Below /tmp the private /tmp already hides it, unless a kept directory holds it; elsewhere an
    // empty directory or file covers it.
    const fs::path r = resolved(p);
    if (!present(r)) return;
    if (under(r, "/tmp") &&
        std::none_of(tmp_tops.begin(), tmp_tops.end(), [&](const fs::path& top) { return under(r, top); }))
      return;
    if (directory_at(r)) {
      argv.emplace_back("--tmpfs");
      argv.push_back(r.string());
      covered.push_back(r);
    } else {
      mount("--ro-bind", "/dev/null", r);
    }
  };

  for (const auto& dir : layout.hidden_dirs) hide(dir);
  for (const auto& file : layout.hidden_files) hide(file);
  const fs::path home = layout.home.empty() ? fs::path() : resolved(layout.home);
  if (!home.empty()) {
    for (const char* secret : {".ssh", ".gnupg", ".config/gh", ".git-credentials", ".config/git/credentials", ".netrc",
                               ".docker/config.json"}) {
      hide(home / secret);
    }
  }

  // claude keeps its sign-in and settings here; it rewrites them as it runs.
  if (!home.empty()) {
    for (const char* own : {".claude", ".claude.json"}) {
      const fs::path p = resolved(home / own);
      if (present(p)) mount("--bind", p, p);
    }
  }

  const fs::path project = resolved(project_dir);
  mount("--bind", project, project);
  // The agent itself runs git here once the tool is done: hooks or configuration planted in .git
  // would run outside the sandbox, so the tool may read the repository but not change it.
  const fs::path git_dir = project / ".git";
  if (present(git_dir)) mount("--ro-bind", git_dir, git_dir);
  for (const auto& dir : covered) {
    argv.emplace_back("--remount-ro");
    argv.push_back(dir.string());
  }
  argv.emplace_back("--chdir");
  argv.push_back(project.string());
  // Caches go to the private /tmp, since the home directory is read-only.
  argv.insert(argv.end(), {"--setenv", "XDG_CACHE_HOME", "/tmp/.cache", "--setenv", "npm_config_cache", "/tmp/.npm"});
  argv.emplace_back("--");
  argv.insert(argv.end(), tool.begin(), tool.end());
  return argv;
}

}  // namespace quorvane::agent

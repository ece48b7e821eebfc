/*
 * Builds a private GitHub for a test: a local API server on its own thread, plus process-wide
 * environment variables that steer gh and git to it. The constructor starts the server first,
 * because the host and certificate it reports go into the variables. Child processes inherit
 * these, or receive them as a list from environment(). Variables are held as stacks of scoped
 * entries, which the destructor unwinds once the server thread has ended.
 */
#include "gh_world.hpp"

#include <cstdlib>
#include <fstream>

#include <boost/asio/executor_work_guard.hpp>

namespace quorvane::testing {
namespace fs = std::filesystem;

fs::path real_gh() {
  const char* set = std::getenv("QUORVANE_REAL_GH");
  // A variable that is set but empty counts as unset.
  return set && *set ? fs::path(set) : fs::path("/usr/bin/gh");
}

GhWorld::GhWorld(fs::path gh) {
  fs::create_directories(remotes_);
  fs::create_directories(bin_);
  fs::create_symlink(gh, bin_ / "gh");
  fs::create_symlink("/usr/bin/git", bin_ / "git");
  api_ = std::make_unique<devstack::GithubApi>(io_, devstack::GithubApiOptions{token_, remotes_});
  // The address and the CA are read before the thread starts, so nothing else is using the server
  // yet.
  host_ = api_->host();
  std::ofstream(ca_file_) << api_->ca_pem();
  thread_ = std::thread([this] {
    // Keeps run() from returning whenever no work is pending.
    auto guard = boost::asio::make_work_guard(io_);
    io_.run();
  });

  set("PATH", bin_.string() + ":/usr/bin:/bin");
  set("HOME", (dir_ / "home").string());
  set("GH_CONFIG_DIR", (dir_ / "gh-config").string());
  set("XDG_STATE_HOME", (dir_ / "state").string());
  set("XDG_CACHE_HOME", (dir_ / "cache").string());
  set("GH_HOST", host_);
  set("GH_ENTERPRISE_TOKEN", token_);
  set("SSL_CERT_FILE", ca_file_.string());
  set("GH_PROMPT_DISABLED", "1");
  set("GH_NO_UPDATE_NOTIFIER", "1");
  set("NO_COLOR", "1");
  // Left over from the caller's shell, these could give gh another token or point git at another
  // repository.
  for (const char* stray : {"GH_TOKEN", "GITHUB_TOKEN", "GITHUB_ENTERPRISE_TOKEN", "GIT_DIR", "GIT_WORK_TREE"})
    set(stray, std::nullopt);
  // Must follow the reading of host_, which goes into the second rewrite.
  apply_rewrites(true);
}

GhWorld::~GhWorld() {
  // stop() ends run() despite the work guard. The join has to come before the members go, as
  // destroying a joinable thread terminates the process.
  io_.stop();
  if (thread_.joinable()) thread_.join();
  // Rewrites go first, then the other variables newest first, so that a name set twice ends at its
  // earliest value.
  rewrites_.clear();
  while (!env_.empty()) env_.pop_back();
}

fs::path GhWorld::bare(const std::string& name) const { return remotes_ / devstack::GITHUB_OWNER / (name + ".git"); }

void GhWorld::set(const std::string& name, std::optional<std::string> value) { env_.emplace_back(name, std::move(value)); }

void GhWorld::rewrite_gh_address(bool on) { apply_rewrites(on); }

// The old entries are dropped before new ones are made, so calls do not pile up.
void GhWorld::apply_rewrites(bool gh_address) {
  while (!rewrites_.empty()) rewrites_.pop_back();
  const std::string key = "url." + remotes_.string() + "/.insteadOf";
  rewrites_.emplace_back("GIT_CONFIG_KEY_0", key);
  rewrites_.emplace_back("GIT_CONFIG_VALUE_0", "git@github.com:");
  rewrites_.emplace_back("GIT_CONFIG_KEY_1", key);
  rewrites_.emplace_back("GIT_CONFIG_VALUE_1", "https://" + host_ + "/");
  // With a count of 1 git reads only pair 0; pair 1 stays set but has no effect.
  rewrites_.emplace_back("GIT_CONFIG_COUNT", gh_address ? "2" : "1");
}

std::vector<std::string> GhWorld::environment() const {
  std::vector<std::string> out;
  // Values are read at the time of the call, and unset names are left out. A variable outside this
  // list is not passed on, even if set() was used for it.
  for (const char* name : {"PATH", "HOME", "GH_CONFIG_DIR", "XDG_STATE_HOME", "XDG_CACHE_HOME", "GH_HOST",
                           "GH_ENTERPRISE_TOKEN", "SSL_CERT_FILE", "GH_PROMPT_DISABLED", "GH_NO_UPDATE_NOTIFIER",
                           "NO_COLOR", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_1",
                           "GIT_CONFIG_VALUE_1", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GIT_AUTHOR_NAME",
                           "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "GIT_TERMINAL_PROMPT",
                           "GH_TOKEN", "GITHUB_TOKEN"})
    if (const char* v = std::getenv(name)) out.push_back(std::string(name) + "=" + v);
  return out;
}

}  // namespace quorvane::testing

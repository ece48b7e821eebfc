// A test world for the real `gh`: the stack's GitHub API stand-in on a thread of its own (HTTPS,
// its CA in SSL_CERT_FILE), gh's own configuration in a fresh directory, local bare remotes that
// git's pushes reach through URL rewrites, and a PATH of the real gh and git alone. Every variable is
// set for the test process, so that the agent's code under test passes it on to its children.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "github_api.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::testing {

// Where the real gh is (QUORVANE_REAL_GH, default /usr/bin/gh).
std::filesystem::path real_gh();

class GhWorld {
 public:
  // `gh` is the program put on PATH as "gh": the real one by default.
  explicit GhWorld(std::filesystem::path gh = real_gh());
  ~GhWorld();
  GhWorld(const GhWorld&) = delete;
  GhWorld& operator=(const GhWorld&) = delete;

  const std::string& host() const { return host_; }
  const std::string& token() const { return token_; }
  const std::filesystem::path& remotes() const { return remotes_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  // The bare repository the stand-in made (or a test made) for quorvane-systems/`name`.
  std::filesystem::path bare(const std::string& name) const;
  // git's pushes to gh's own address (https://HOST/...) reach the remotes too; off, they go to the
  // stand-in's HTTPS port, which takes no pushes.
  void rewrite_gh_address(bool on);
  // Sets (or, with nullopt, unsets) a variable for the rest of the test.
  void set(const std::string& name, std::optional<std::string> value);

  // The variables above as "NAME=value", for a program run with exactly that environment.
  std::vector<std::string> environment() const;

 private:
  void apply_rewrites(bool gh_address);

  TempDir dir_{"quorvane-gh-world"};
  std::filesystem::path remotes_ = dir_ / "remotes";
  std::filesystem::path ca_file_ = dir_ / "github-ca.pem";
  std::filesystem::path bin_ = dir_ / "bin";
  std::string token_ = "ghs_0123456789abcdefTESTTOKEN";
  boost::asio::io_context io_;
  std::unique_ptr<devstack::GithubApi> api_;
  std::thread thread_;
  std::string host_;
  GitTestEnv git_env_;
  std::list<ScopedEnv> env_;
  std::list<ScopedEnv> rewrites_;
};

}  // namespace quorvane::testing

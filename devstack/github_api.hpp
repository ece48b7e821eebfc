// The stack's stand-in of GitHub's API, for the real `gh` pointed at it as a GitHub Enterprise host
// (GH_HOST=127.0.0.1:PORT, GH_ENTERPRISE_TOKEN, SSL_CERT_FILE the stack's CA). HTTPS on a port of its
// own; the subset gh uses to sign in and create a repository:
//   GET  /api/v3/                the token's scopes (X-OAuth-Scopes), as `gh auth status` reads them
//   POST /api/graphql            `viewer { login }` and the `createRepository` mutation
//   GET  /api/v3/users/OWNER     the owner's node id, which createRepository names
//   GET  /api/v3/user/memberships/orgs/OWNER  the account's role in the organisation
// A created repository is a bare repository REMOTES/OWNER/NAME.git (its description in git's
// description file); git's pushes reach it through a url.REMOTES/.insteadOf rewrite of the address gh
// adds. A name that exists already is refused as GitHub does ("Name already exists on this account").
// Words in a repository's name script a failure of its creation: "exists-by-422" (422), "bad-credentials"
// (401), "rate-limited" (403, secondary rate limit), "server-error" (500), "never-answers" (no answer).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quorvane/json/json.hpp"

namespace quorvane::devstack {

// The organisation every repository is published under, and the account the token signs in as.
inline constexpr const char* GITHUB_OWNER = "quorvane-systems";
inline constexpr const char* GITHUB_LOGIN = "quorvane-bot";

struct GithubApiOptions {
  // The token gh must send (Authorization: token ...).
  std::string token;
  // Where repositories are made (OWNER/NAME.git below it); empty: creation fails with a 500.
  std::filesystem::path remotes;
};

class GithubApi {
 public:
  GithubApi(boost::asio::io_context& io, GithubApiOptions options);
  ~GithubApi();
  GithubApi(const GithubApi&) = delete;
  GithubApi& operator=(const GithubApi&) = delete;

  // "127.0.0.1:<port>", the host gh is given (GH_HOST).
  std::string host() const;
  // The certificate authority that signed the server's certificate, in PEM (SSL_CERT_FILE).
  const std::string& ca_pem() const;
  // Requests seen and repositories created, for the status page.
  Json state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::devstack

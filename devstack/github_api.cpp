/*
 * Answers HTTPS requests on loopback the way GitHub's API does for a small set of calls, and turns
 * a createRepository mutation into a bare git repository on disk. A request enters through the
 * server's handler into handle, which turns exceptions into error responses; route checks the
 * token and picks the endpoint, and graphql passes mutations on to create. Node ids tie the steps
 * together: the users endpoint hands out an owner's id, and create recognises the owner by
 * computing the same id again. The counters and the list of created repositories live in Impl
 * without a lock, and state reports them.
 */
#include "github_api.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/process/process.hpp"

namespace quorvane::devstack {
namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using fakes::HttpRequest;
using fakes::HttpResponse;

constexpr const char* kScopes = "repo, read:org, workflow";
constexpr const char* kDocs = "https://docs.github.com/rest";

// Refusals are built here too, through message, so a 401 or 404 carries the same scope headers as
// a success.
HttpResponse api_json(unsigned status, const Json& body) {
  HttpResponse r = HttpResponse::json(status, body);
  r.headers.emplace_back("X-OAuth-Scopes", kScopes);
  r.headers.emplace_back("X-GitHub-Media-Type", "github.v3; format=json");
  return r;
}

HttpResponse message(unsigned status, std::string_view text) {
  return api_json(status, Json{{"message", std::string(text)}, {"documentation_url", kDocs}});
}

// One GraphQL error, as GitHub answers a mutation it refuses (HTTP 200).
HttpResponse graphql_error(std::string_view type, std::string_view text, std::string_view field) {
  return api_json(200, Json{{"data", Json{{std::string(field), nullptr}}},
                            {"errors", Json::array({Json{{"type", std::string(type)},
                                                         {"path", Json::array({std::string(field)})},
                                                         {"locations", Json::array({Json{{"line", 3}, {"column", 3}}})},
                                                         {"message", std::string(text)}}})}});
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// GitHub's own rule for owner and repository names, which also keeps them one path component.
bool plain_name(const std::string& name) {
  // The character class lets "." and ".." through, so they are refused by name. A ".git" ending is
  // refused because create appends its own: "demo.git" would otherwise land in "demo.git.git".
  static const std::regex allowed("^[A-Za-z0-9._-]{1,100}$");
  return std::regex_match(name, allowed) && name != "." && name != ".." && !name.ends_with(".git");
}

// The id is the kind, an underscore and each byte of the name as two hex digits: kind "U" and name
// "ab" give "U_6162". The same input gives the same id on every run, so nothing has to be stored
// to match one later. The unsigned char keeps bytes from 0x80 up at two digits instead of turning
// them negative.
std::string node_id(std::string_view kind, std::string_view name) {
  std::string id(kind);
  id += '_';
  for (unsigned char c : name) id += fmt::format("{:02x}", c);
  return id;
}

}  // namespace

struct GithubApi::Impl {
  Impl(net::io_context& io, GithubApiOptions opts)
      : options(std::move(opts)),
        server(io, [this](const HttpRequest& req) { return handle(req); },
               fakes::HttpServerOptions{ca.issue({"127.0.0.1", "localhost"}), false}) {}

  // The request is taken by value so that the coroutine's frame owns a copy; a reference could
  // outlive the caller's object once the coroutine is suspended.
  net::awaitable<HttpResponse> handle(HttpRequest req) {
    HttpResponse response;
    try {
      response = route(req);
    } catch (const Json::exception& e) {
      // This clause has to stand before the std::exception one, which would also match and answer
      // 500. A field of the wrong type, such as a number for "name", ends up here as well as a
      // body that does not parse.
      response = message(400, std::string("Problems parsing JSON: ") + e.what());
    } catch (const std::exception& e) {
      // The client sees only a plain "Server Error"; the cause, for instance git's error output,
      // goes to the log.
      log::get("devstack").error("GitHub API {} {} failed: {}", req.method, req.path, e.what());
      response = message(500, "Server Error");
    }
    co_return response;
  }

  HttpResponse route(const HttpRequest& req) {
    ++requests;
    // The header must match in full, including the word "token" and the space. With an empty
    // configured token every request is refused, since otherwise a bare "token " would match. The
    // request has already been counted by then, so refused is a subset of requests.
    if (req.header("Authorization").value_or("") != "token " + options.token || options.token.empty()) {
      ++refused;
      return message(401, "Bad credentials");
    }
    const std::string& path = req.path;
    if (req.method == "GET" && (path == "/api/v3/" || path == "/api/v3")) return api_json(200, Json::object());
    if (req.method == "POST" && path == "/api/graphql") return graphql(req.json());
    // Each pattern takes exactly one path segment as the name, so a further slash falls through to
    // the 404 at the end. Being static, the patterns are compiled once.
    static const std::regex user("^/api/v3/users/([^/]+)$");
    static const std::regex membership("^/api/v3/user/memberships/orgs/([^/]+)$");
    std::smatch m;
    if (req.method == "GET" && std::regex_match(path, m, user)) {
      const std::string name = m[1];
      if (name == GITHUB_OWNER)
        return api_json(200, Json{{"login", name}, {"id", 1}, {"node_id", node_id("O", name)}, {"type", "Organization"}});
      if (name == GITHUB_LOGIN)
        return api_json(200, Json{{"login", name}, {"id", 2}, {"node_id", node_id("U", name)}, {"type", "User"}});
      return message(404, "Not Found");
    }
    if (req.method == "GET" && std::regex_match(path, m, membership)) {
      if (m[1] != GITHUB_OWNER) return message(404, "Not Found");
      return api_json(200, Json{{"state", "active"},
                                {"role", "admin"},
                                {"organization", Json{{"login", GITHUB_OWNER}}},
                                {"user", Json{{"login", GITHUB_LOGIN}}}});
    }
    return message(404, "Not Found");
  }

  HttpResponse graphql(const Json& body) {
    // The operation is recognised by words in the query text, without parsing GraphQL. A body that
    // is not an object yields an empty query and so the INTERNAL error.
    const std::string query = body.is_object() ? body.value("query", "") : "";
    // Tested before "viewer", so a mutation whose text also contains that word still creates a
    // repository.
    if (contains(query, "createRepository")) return create(body.value("variables", Json::object()));
    // gh decodes the answer strictly: exactly the fields it asked for.
    if (contains(query, "viewer")) return api_json(200, Json{{"data", Json{{"viewer", Json{{"login", GITHUB_LOGIN}}}}}});
    return graphql_error("INTERNAL", "This stand-in answers only viewer and createRepository", "query");
  }

  HttpResponse create(const Json& variables) {
    const Json input = variables.is_object() ? variables.value("input", Json::object()) : Json::object();
    const std::string name = input.value("name", "");
    const std::string owner_id = input.value("ownerId", "");
    // No ownerId means the signed-in account, as does that account's own id; the organisation has
    // to be named by its id. Any other id leaves owner empty and is refused on the next line.
    const std::string owner = owner_id.empty() || owner_id == node_id("U", GITHUB_LOGIN) ? GITHUB_LOGIN
                              : owner_id == node_id("O", GITHUB_OWNER)                 ? GITHUB_OWNER
                                                                                       : "";
    if (owner.empty()) return graphql_error("NOT_FOUND", "Could not resolve to a node with the global id", "createRepository");
    // Must come before the name is used in a path: together with an owner that is one of two
    // constants, it keeps the repository directly under remotes/owner.
    if (!plain_name(name)) return graphql_error("UNPROCESSABLE", "Repository name is not valid", "createRepository");

    // The scripted failures, chosen by the name.
    if (contains(name, "bad-credentials")) return message(401, "Bad credentials");
    // The words are tried in order and the first match wins, so a name with both "bad-credentials"
    // and "rate-limited" gets the 401. These failures come before the check on remotes and
    // therefore work without it, and a scripted 401 does not raise refused.
    if (contains(name, "rate-limited")) {
      HttpResponse r = message(403,
                               "You have exceeded a secondary rate limit and have been temporarily blocked from "
                               "content creation. Please retry your request again later.");
      r.headers.emplace_back("Retry-After", "60");
      return r;
    }
    if (contains(name, "server-error")) return message(500, "Server Error");
    if (contains(name, "never-answers")) {
      HttpResponse r;
      r.raw = std::string();
      r.stall = true;
      return r;
    }
    if (options.remotes.empty()) return message(500, "QUORVANE_DEVSTACK_REMOTES is not set");
    const fs::path bare = options.remotes / owner / (name + ".git");
    // Existence is judged from the disk, not from created, so a repository left by an earlier run
    // still counts. The scripted word gives its 422 even when no such directory exists.
    if (contains(name, "exists-by-422") || fs::exists(bare)) {
      if (contains(name, "exists-by-422"))
        return api_json(422, Json{{"message", "Repository creation failed."},
                                  {"errors", Json::array({Json{{"resource", "Repository"},
                                                               {"code", "custom"},
                                                               {"field", "name"},
                                                               {"message", "name already exists on this account"}}})},
                                  {"documentation_url", kDocs}});
      return graphql_error("UNPROCESSABLE", "Name already exists on this account", "createRepository");
    }
    fs::create_directories(bare.parent_path());
    process::Options run;
    run.timeout = std::chrono::seconds(30);
    const auto made = process::run({"git", "init", "-q", "--bare", "-b", "main", bare.string()}, run);
    // The exception reaches handle, which logs it and answers 500; nothing has been added to
    // created at this point.
    if (made.exit_code != 0) throw std::runtime_error("git init --bare failed: " + made.err);
    // Truncating replaces whatever description git init put there; a request without one leaves a
    // single newline.
    std::ofstream(bare / "description", std::ios::trunc) << input.value("description", "") << "\n";
    // Recorded only once the repository has been made, so refused and failed creations do not show
    // up in state.
    created.push_back(Json{{"owner", owner}, {"name", name}, {"description", input.value("description", "")},
                           {"visibility", input.value("visibility", "")}});
    const std::string url = fmt::format("https://{}/{}/{}", host(), owner, name);
    return api_json(200, Json{{"data", Json{{"createRepository",
                                             Json{{"repository", Json{{"id", node_id("R", owner + "/" + name)},
                                                                      {"name", name},
                                                                      {"owner", Json{{"login", owner}}},
                                                                      {"url", url}}}}}}}});
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", server.port()); }

  GithubApiOptions options;
  // Has to stay above server: members are initialised in declaration order, and server's
  // initialiser already asks ca for a certificate.
  fakes::TestCa ca{"Quorvane Devstack GitHub CA"};
  fakes::HttpServer server;
  std::vector<Json> created;
  std::size_t requests = 0;
  std::size_t refused = 0;
};

GithubApi::GithubApi(net::io_context& io, GithubApiOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
GithubApi::~GithubApi() = default;

std::string GithubApi::host() const { return impl_->host(); }
const std::string& GithubApi::ca_pem() const { return impl_->ca.cert_pem(); }
// Returns a copy taken at the time of the call. With no lock around the counters, call it on the
// thread that runs io.
Json GithubApi::state() const {
  return Json{{"host", host()},
              {"requests", impl_->requests},
              {"refused", impl_->refused},
              {"created", Json(impl_->created)}};
}

}  // namespace quorvane::devstack

// The local stand-in stack: everything the portfolio agent talks to, served on loopback from one
// event loop. One HTTP port carries the projects backend (/api/v1/...), the Messages API stand-in
// (/v1/messages, streamed or not, and the coding CLI's /api/hello), the marketplace stand-in
// (/api/projects/0.1/projects/active/), the telemetry sink (/api/{project}/envelope/), the status page
// (/) and its state (/api/devstack/state); a second port carries the agent link
// (/ws/agent/{instance_id}?key=...), a third (HTTPS) the GitHub API stand-in for the real gh.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quorvane/json/json.hpp"

namespace quorvane::devstack {

struct StackOptions {
  // The key the backend expects in X-Agent-Key and the link expects as ?key=.
  std::string agent_key;
  // The key the Messages API stand-in expects in x-api-key.
  std::string model_key;
  // The marketplace token expected in Freelancer-OAuth-V1.
  std::string marketplace_token;
  // The public key of the telemetry DSN.
  std::string sentry_key;
  // Empty: records in memory. Otherwise portfolio_projects and component_heartbeats in that database.
  std::string database_url;
  // The token the GitHub API stand-in expects (GH_ENTERPRISE_TOKEN).
  std::string github_token;
  // Where the GitHub API stand-in makes repositories (QUORVANE_DEVSTACK_REMOTES).
  std::string remotes;
  // Where the GitHub API stand-in's certificate authority is written (SSL_CERT_FILE); empty: nowhere.
  std::string github_ca_file;
};

class Stack {
 public:
  Stack(boost::asio::io_context& io, StackOptions options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // "http://127.0.0.1:<port>", the root of every HTTP service (PROJECTS_API_URL, ANTHROPIC_BASE_URL).
  std::string url() const;
  // "ws://127.0.0.1:<port>/ws/agent" (WS_URL).
  std::string link_url() const;
  // The marketplace root (QUORVANE_FREELANCER_API_ROOT): url() + "/api".
  std::string marketplace_url() const;
  // "http://<sentry_key>@127.0.0.1:<port>/1" (SENTRY_DSN).
  std::string sentry_dsn() const;
  // The agent's environment for this stack, one NAME=value per line (keys included).
  std::string agent_environment() const;
  // The GitHub API stand-in's host for gh (GH_HOST), "127.0.0.1:<port>", and its CA in PEM.
  std::string github_host() const;
  const std::string& github_ca_pem() const;

  // What the status page shows: link, live log lines, portfolio records, development log, heartbeats,
  // telemetry transactions and request counts.
  Json state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The status page.
extern const char* const STATUS_PAGE;

// The project spec the Messages API stand-in returns for a skill (deterministic).
Json spec_for_skill(const std::string& skill);

// The items of a telemetry envelope: each item's header with its payload parsed as JSON under
// "payload" (or kept as text under "raw"). Throws std::invalid_argument for a malformed envelope.
Json parse_envelope(const std::string& body);

}  // namespace quorvane::devstack

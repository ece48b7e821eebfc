// The agent's client for the platform's projects backend: heartbeat, portfolio lookup, registration,
// update, development-log lines and pending modification instructions. Every call opens a fresh
// connection; the root (PROJECTS_API_URL) and the key (AGENT_API_KEY) come from the environment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// Time-out of each network step (connect, each read, each write): 15 s for the operations that
// raise, 10 s for those that swallow their failures (heartbeat, log lines).
struct BackendTimeouts {
  std::chrono::milliseconds raising{15000};
  std::chrono::milliseconds swallowing{10000};
};

// PROJECTS_API_URL and AGENT_API_KEY, or their fallbacks in the agent's environment list when unset.
std::string projects_api_url_from_env();
std::string agent_api_key_from_env();

class PortfolioAPI {
 public:
  // Root and key from PROJECTS_API_URL and AGENT_API_KEY.
  PortfolioAPI();
  PortfolioAPI(std::string projects_api_url, std::string agent_api_key, BackendTimeouts timeouts = {});

  // The root followed by "/api/v1".
  const std::string& base() const { return base_; }

  // The record, or nothing when the backend answers 404. Raises on every other failure.
  boost::asio::awaitable<std::optional<Json>> lookup(std::string name);
  boost::asio::awaitable<Json> create(Json data);
  boost::asio::awaitable<Json> update(std::string project_id, Json data);
  // The list of pending instructions (a JSON array as the backend sent it).
  boost::asio::awaitable<Json> pending_instructions();
  // Never fails; the reply is not looked at.
  boost::asio::awaitable<void> post_log(std::string project_id, std::string message);
  // Whether the backend takes the key: the pending list is asked for within `timeout` and not used.
  boost::asio::awaitable<http::Probe> probe(std::chrono::milliseconds timeout);

 private:
  std::string root_;
  std::string base_;
  std::string key_;
  BackendTimeouts timeouts_;
};

// One heartbeat for "portfolio-agent"; never fails. An instance of a fleet names itself in it
// (`instance_id`); without one the body is as it always was.
boost::asio::awaitable<void> send_heartbeat();
boost::asio::awaitable<void> send_heartbeat(std::string projects_api_url, std::string agent_api_key,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                            std::string instance_id = {});

}  // namespace quorvane::agent

/*
 * Talks to the projects backend over HTTP from coroutines, with the agent key on each request.
 * Project reads and writes report failure to the caller by throwing, while log lines and
 * heartbeats drop it, so that reporting can't stop the agent's work. The probe takes a middle way
 * and turns an HTTP client error into a failed result with advice. The awaitables of PortfolioAPI
 * read its members when they run, so the object must outlive them.
 */
#include "agent/backend/portfolio_api.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "agent/home/environment.hpp"
#include "agent/home/paths.hpp"
#include "quorvane/config/secrets.hpp"
#include "quorvane/http/probe_reply.hpp"
#include "quorvane/http/client.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;

// Common start for the requests here, so that none goes out without the key header or a timeout.
// Callers add the query or the JSON body afterwards, before sending.
http::Request make_request(std::string method, std::string url, const std::string& key,
                           std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Sent even when empty: the backend, not the agent, decides what an empty key means.
  request.headers.emplace_back("X-Agent-Key", key);
  request.timeout = timeout;
  return request;
}

// The URL is redacted because this text ends up in exception messages. The response body is left
// out of it.
std::string describe(const http::Request& request, const http::Response& response) {
  return fmt::format("{} {} returned status {}", request.method, http::redact_url(request.url),
                     response.status);
}

// Sends a request whose failures reach the caller: a status outside 200..299 or a body that is
// not JSON raises, as does every transport failure.
net::awaitable<Json> send_raising(http::Request request) {
  // The request is passed without a move because describe still needs its method and URL if the
  // status is bad.
  auto response = co_await http::fetch(request);
  if (response.status < 200 || response.status > 299) throw http::Error(describe(request, response));
  co_return response.json();
}

// Sends a request whose failures are dropped: the reply is not looked at.
net::awaitable<void> send_swallowing(http::Request request) {
  // The await has to sit inside the try, since transport errors surface when it resumes. A 401 or
  // 500 raises nothing and looks the same as a 200.
  try {
    co_await http::fetch(std::move(request));
  } catch (const std::exception&) {
    // A reporting channel: a backend that is down or refuses the key must not disturb the agent.
  }
}

}  // namespace

std::string projects_api_url_from_env() { return environment_or_fallback("PROJECTS_API_URL"); }
std::string agent_api_key_from_env() { return environment_or_fallback("AGENT_API_KEY"); }

// Reads the environment once, at construction; later changes don't reach this object. The
// send_heartbeat overload without arguments reads it again on each call.
PortfolioAPI::PortfolioAPI() : PortfolioAPI(projects_api_url_from_env(), agent_api_key_from_env()) {}

PortfolioAPI::PortfolioAPI(std::string projects_api_url, std::string agent_api_key, BackendTimeouts timeouts)
    : root_(std::move(projects_api_url)), base_(root_ + "/api/v1"), key_(std::move(agent_api_key)), timeouts_(timeouts) {}

// Asks for pending instructions because that exercises both the address and the key without
// sending data. Messages show only the masked root. Exceptions other than http::Error still reach
// the caller.
net::awaitable<http::Probe> PortfolioAPI::probe(std::chrono::milliseconds timeout) {
  const std::string shown = config::mask_url(root_);
  try {
    const http::Response response =
        co_await http::fetch(make_request("GET", base_ + "/portfolio/pending-instructions", key_, timeout));
    co_return http::probe_reply(response.status, shown, "the agent key",
                                "set AGENT_API_KEY to the key the backend issued for this agent",
                                "check PROJECTS_API_URL (scheme and host, no path)");
  } catch (const http::Error& e) {
    co_return http::Probe::fail(shown + " unreachable: " + e.what(), http::network_fix("PROJECTS_API_URL"));
  }
}

net::awaitable<std::optional<Json>> PortfolioAPI::lookup(std::string name) {
  auto request = make_request("GET", base_ + "/portfolio/lookup", key_, timeouts_.raising);
  request.query.emplace_back("name", std::move(name));
  auto response = co_await http::fetch(request);
  // Absence is an ordinary answer here, so 404 must be handled before the range test, which would
  // throw. That is also why send_raising isn't used.
  if (response.status == 404) co_return std::nullopt;
  if (response.status < 200 || response.status > 299) throw http::Error(describe(request, response));
  co_return response.json();
}

net::awaitable<Json> PortfolioAPI::create(Json data) {
  auto request = make_request("POST", base_ + "/portfolio", key_, timeouts_.raising);
  request.json(data);
  co_return co_await send_raising(std::move(request));
}

// The id goes into the path just as given, so it should be one the backend issued.
net::awaitable<Json> PortfolioAPI::update(std::string project_id, Json data) {
  auto request = make_request("PATCH", base_ + "/portfolio/" + project_id, key_, timeouts_.raising);
  request.json(data);
  co_return co_await send_raising(std::move(request));
}

net::awaitable<Json> PortfolioAPI::pending_instructions() {
  co_return co_await send_raising(
      make_request("GET", base_ + "/portfolio/pending-instructions", key_, timeouts_.raising));
}

// Failure is silent, but the caller still waits for the reply or the error, bounded by the
// separate swallowing timeout. Parameters are taken by value so that they live in the coroutine
// across suspension.
net::awaitable<void> PortfolioAPI::post_log(std::string project_id, std::string message) {
  auto request =
      make_request("POST", base_ + "/portfolio/" + project_id + "/log", key_, timeouts_.swallowing);
  Json body = Json::object();
  body["message"] = std::move(message);
  request.json(body);
  co_await send_swallowing(std::move(request));
}

net::awaitable<void> send_heartbeat() {
  co_await send_heartbeat(projects_api_url_from_env(), agent_api_key_from_env());
}

net::awaitable<void> send_heartbeat(std::string projects_api_url, std::string agent_api_key,
                                    std::chrono::milliseconds timeout, std::string instance_id) {
  auto request = make_request("POST", projects_api_url + "/api/v1/heartbeat", agent_api_key, timeout);
  Json body = Json::object();
  body["component"] = COMPONENT;
  // An empty instance id is left out of the body rather than sent as an empty string.
  if (!instance_id.empty()) body["instance_id"] = instance_id;
  request.json(body);
  co_await send_swallowing(std::move(request));
}

}  // namespace quorvane::agent

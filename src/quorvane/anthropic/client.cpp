/*
 * Sends requests to the Messages API and turns the outcome into a JSON reply, an APIError or a
 * probe verdict. create_message repeats a request after a transport error or a status that
 * retryable accepts, with growing waits in between; probe makes a single attempt and reports an
 * http::Error as a failed verdict instead of passing it on. Both take the peer's words from
 * error_detail and replace the key in them before the text leaves.
 */
#include "quorvane/anthropic/client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "quorvane/config/secrets.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::anthropic {
namespace {

namespace net = boost::asio;

// A status outside this set ends create_message at the first attempt that gets it, 3xx and the
// other 4xx included.
bool retryable(unsigned status) {
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

// The reply's own error message where it has one, otherwise the start of the body.
std::string error_detail(const http::Response& response) {
  try {
    const auto body = json::parse(response.body);
    // The shape is checked before each access, so a body such as {"error": "no"} falls through to
    // the plain text. An error with type overloaded_error and message Overloaded gives
    // "overloaded_error: Overloaded".
    if (body.is_object() && body.contains("error") && body["error"].is_object()) {
      const auto& error = body["error"];
      std::string detail;
      if (error.contains("type") && error["type"].is_string()) detail = error["type"].get<std::string>();
      if (error.contains("message") && error["message"].is_string()) {
        detail += (detail.empty() ? "" : ": ") + error["message"].get<std::string>();
      }
      if (!detail.empty()) return detail;
    }
  } catch (const Json::exception&) {
    // Not JSON: fall back to the text itself.
  }
  const auto body = text::decode_lossy(response.body);
  if (body.empty()) return "empty reply";
  return text::first_chars(body, 300);
}

}  // namespace

std::string base_url_from_env() {
  const char* value = std::getenv("ANTHROPIC_BASE_URL");
  if (value != nullptr && *value != '\0') return value;
  return std::string(DEFAULT_BASE_URL);
}

// Members are set in declaration order, so base_url_ is read from options before options_ takes
// them over by move. Trailing slashes go because the request path starts with one.
Client::Client(std::string api_key, ClientOptions options)
    : api_key_(std::move(api_key)),
      base_url_(options.base_url ? *options.base_url : base_url_from_env()),
      options_(std::move(options)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

net::awaitable<Json> Client::create_message(Json params) {
  http::Request request;
  request.method = "POST";
  request.url = base_url_ + "/v1/messages";
  request.headers = {{"x-api-key", api_key_}, {"anthropic-version", std::string(API_VERSION)}};
  request.timeout = options_.timeout;
  request.json(params);

  // Nothing of the key may leave in an error text, even if a peer echoes it back.
  const auto scrub = [this](std::string text) {
    // An empty key would be found at every position, and the loop would never end.
    if (api_key_.size() >= 4) {
      for (auto at = text.find(api_key_); at != std::string::npos; at = text.find(api_key_, at)) {
        text.replace(at, api_key_.size(), "[redacted]");
      }
    }
    return text;
  };

  for (int attempt = 0;; ++attempt) {
    // Attempts count from 0, so max_retries = 2 allows three requests and 0 allows one.
    const bool last = attempt >= options_.max_retries;
    std::optional<http::Response> response;
    // Keeps the failure for after the handler: co_await is not allowed inside a catch block, and a
    // retry has to sleep first.
    std::string transport_error;
    try {
      response = co_await http::fetch(request);
    } catch (const http::Error& e) {
      transport_error = e.what();
    }
    if (response && response->status >= 200 && response->status <= 299) {
      try {
        co_return response->json();
      } catch (const http::ProtocolError&) {
        // Leaves the loop at once: a success status is not retried even when its body cannot be
        // read.
        throw APIError(fmt::format("Messages API reply (status {}) is not JSON", response->status),
                       response->status);
      }
    }
    if (last || (response && !retryable(response->status))) {
      // Without a response the transport failed on the last attempt, which status 0 marks for the
      // caller.
      if (!response) throw APIError(scrub("Messages API request failed: " + transport_error), 0);
      throw APIError(
          scrub(fmt::format("Messages API error {}: {}", response->status, error_detail(*response))),
          response->status);
    }
    // With the defaults the waits are 500 ms after the first attempt and 1000 ms after the second,
    // before sleep_for applies the time scale.
    co_await async::sleep_for(options_.retry_delay * (1 << attempt));
  }
}

net::awaitable<http::Probe> probe(std::string root, std::string api_key, std::string model,
                                  std::chrono::milliseconds timeout) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The verdicts below show this masked form, while the request itself uses root.
  const std::string shown = config::mask_url(root);
  if (api_key.empty()) co_return http::Probe::skip(shown + ": no key to try (see the settings line)");
  http::Request request;
  request.method = "POST";
  request.url = root + "/v1/messages/count_tokens";
  request.headers = {{"x-api-key", api_key}, {"anthropic-version", std::string(API_VERSION)}};
  request.timeout = timeout;
  request.json(Json{{"model", model}, {"messages", Json::array({Json{{"role", "user"}, {"content", "ping"}}})}});
  http::Response response;
  try {
    // The request can be moved away since there is no second attempt; create_message passes its
    // own by name to keep it for the next one.
    response = co_await http::fetch(std::move(request));
  } catch (const http::Error& e) {
    co_return http::Probe::fail(shown + " unreachable: " + e.what(), http::network_fix("ANTHROPIC_BASE_URL"));
  }
  if (response.status >= 200 && response.status <= 299)
    co_return http::Probe::ok(fmt::format("{} takes the key (token count, HTTP {})", shown, response.status));
  // The peer's own words, without the key should it echo it.
  std::string said = error_detail(response);
  if (api_key.size() >= 4)
    for (auto at = said.find(api_key); at != std::string::npos; at = said.find(api_key, at))
      said.replace(at, api_key.size(), "[redacted]");
  // These two statuses blame the key; a 404, for example, falls to the advice about the base URL
  // below.
  if (response.status == 401 || response.status == 403)
    co_return http::Probe::fail(fmt::format("{} refused the model key (HTTP {}): {}", shown, response.status, said),
                                "set ANTHROPIC_API_KEY to a valid key of the Messages API");
  co_return http::Probe::fail(
      fmt::format("{} is no Messages API that counts tokens (HTTP {} for /v1/messages/count_tokens): {}", shown,
                  response.status, said),
      "check ANTHROPIC_BASE_URL: the API's root, without /v1");
}

}  // namespace quorvane::anthropic

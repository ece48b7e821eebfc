// A small client for the Anthropic Messages API: POST /v1/messages with the key header, the API
// version header and a JSON body. Failures raise APIError with a readable text that never holds the key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::anthropic {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view API_VERSION = "2023-06-01";

// ANTHROPIC_BASE_URL when set and not empty, otherwise DEFAULT_BASE_URL.
std::string base_url_from_env();

// Every failure of a request: transport (status 0), an error status, or a reply that is not JSON.
class APIError : public std::runtime_error {
 public:
  APIError(const std::string& text, unsigned status) : std::runtime_error(text), status_(status) {}
  // The HTTP status, 0 when no reply arrived.
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

struct ClientOptions {
  std::optional<std::string> base_url;         // default: base_url_from_env()
  std::chrono::milliseconds timeout{600000};   // each network step; a long reply takes a while
  int max_retries = 2;                         // for transport failures, 408, 409, 429 and 5xx
  std::chrono::milliseconds retry_delay{500};  // doubled per attempt, scaled by the time scale
};

// Whether the Messages API at `root` takes `api_key`, by a request that costs nothing: counting the
// tokens of a one-word message for `model` (POST /v1/messages/count_tokens). ok on 2xx; fail on a
// refused key (401, 403), on any other status (a server that is no Messages API answers 404) and when
// nothing answers. An empty key is not sent: skip.
boost::asio::awaitable<http::Probe> probe(std::string root, std::string api_key, std::string model,
                                          std::chrono::milliseconds timeout);

class Client {
 public:
  explicit Client(std::string api_key, ClientOptions options = {});

  // Creates one message; `params` is the request body (model, max_tokens, system, messages, ...).
  // Returns the reply object.
  boost::asio::awaitable<Json> create_message(Json params);

  const std::string& base_url() const { return base_url_; }

 private:
  std::string api_key_;
  std::string base_url_;
  ClientOptions options_;
};

}  // namespace quorvane::anthropic

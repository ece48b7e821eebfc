// FreelancerClient: the asynchronous client of the marketplace's REST API. Every operation goes through
// one request routine that authenticates, slows down near the end of the marketplace's request budget,
// spaces requests 0.3 s apart, records a telemetry span and maps error statuses and the response
// envelope to errors; every public operation runs under a retry policy for server errors.
// One client keeps one keep-alive connection pool and is used from one event loop.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvane/config/settings.hpp"
#include "quorvane/freelancer/errors.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::telemetry {
class Span;
}

namespace quorvane::freelancer {

// Whether the marketplace at `root` takes `token`: one listing asked for, nothing changed. Skipped
// without a token (the marketplace is optional).
boost::asio::awaitable<http::Probe> probe(const std::string& root, const std::string& token,
                                          std::chrono::milliseconds timeout);

// At or below this remaining budget requests are throttled.
inline constexpr std::int64_t RATE_LIMIT_BUFFER = 10;

// Query parameters in order. A JSON array is sent as the same key once per element; booleans as
// true/false, numbers in decimal, texts as they are.
using Query = std::vector<std::pair<std::string, Json>>;

// A number written as the caller gives it: a whole number stays whole, a real number stays real.
class Number {
 public:
  template <std::integral T>
  Number(T value) : value_(static_cast<std::int64_t>(value)) {}  // NOLINT: implicit on purpose
  template <std::floating_point T>
  Number(T value) : value_(static_cast<double>(value)) {}  // NOLINT: implicit on purpose

  const Json& json() const { return value_; }

 private:
  Json value_;
};

// Monotonic seconds, and a cooperative sleep for a number of seconds.
using Clock = std::function<double()>;
using Sleeper = std::function<boost::asio::awaitable<void>(double seconds)>;

// What a client is built from. Unset values come from the settings (token, user id), from the API
// root (BASE_URL unless overridden for a stand-in), the steady clock and the scaled sleep.
struct ClientOptions {
  std::optional<std::string> token;
  std::optional<config::UserId> user_id;
  std::optional<std::string> api_root;
  Clock clock;
  Sleeper sleeper;
  // Per network step; shortened by the process-wide time scale.
  std::chrono::milliseconds timeout{30000};
};

class FreelancerClient {
 public:
  explicit FreelancerClient(boost::asio::any_io_executor executor, ClientOptions options = {});
  FreelancerClient(const FreelancerClient&) = delete;
  FreelancerClient& operator=(const FreelancerClient&) = delete;

  // --- Operations (each under the retry policy) ---

  boost::asio::awaitable<Json> search_projects(std::string query, std::int64_t limit = 20,
                                               Number min_budget = 50, std::string project_type = "fixed");
  boost::asio::awaitable<Json> get_project(std::int64_t project_id);
  boost::asio::awaitable<Json> create_thread(std::int64_t project_id, std::int64_t owner_id);
  // The id of the project's existing thread, else of a new one; null when the marketplace names none.
  boost::asio::awaitable<Json> get_or_create_thread(std::int64_t project_id, std::int64_t owner_id);
  boost::asio::awaitable<Json> post_message(std::int64_t thread_id, std::string message);
  boost::asio::awaitable<Json> place_bid(std::int64_t project_id, Number amount,
                                         std::optional<std::string> description = std::nullopt,
                                         std::int64_t milestone_percentage = 20);
  boost::asio::awaitable<Json> update_bid(std::int64_t bid_id, Number amount);
  boost::asio::awaitable<Json> get_bids(std::int64_t project_id);
  boost::asio::awaitable<Json> get_my_bids();
  boost::asio::awaitable<Json> get_messages(std::int64_t thread_id);
  boost::asio::awaitable<Json> get_awarded_projects();

  // Closes the pooled connections; later operations fail with the HTTP client's error.
  void close();

  // --- The request pipeline ---

  // One request: `path` starts with "/" and is appended to the API root; either query parameters or
  // a JSON body. Returns the envelope's `result` (or the whole object when it has none).
  boost::asio::awaitable<Json> _request(std::string method, std::string path, Query query = {},
                                        std::optional<Json> body = std::nullopt);

  // True exactly for a FreelancerAPIError with a status of 500 or more.
  static bool _is_retryable(const std::exception_ptr& failure);

  std::string token;
  config::UserId user_id;
  http::Pool client;
  std::int64_t _remaining = 200;
  double _last_request_time = 0.0;

 private:
  using Attempt = std::function<boost::asio::awaitable<Json>()>;
  boost::asio::awaitable<Json> _with_retry(Attempt attempt);
  boost::asio::awaitable<Json> _send_in_span(telemetry::Span& span, const std::string& method,
                                             const std::string& path, const Query& query,
                                             const std::optional<Json>& body);
  Json _user_id_json() const;

  std::string api_root_;
  Clock clock_;
  Sleeper sleep_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quorvane::freelancer

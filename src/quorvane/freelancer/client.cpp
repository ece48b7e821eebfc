// The request pipeline of FreelancerClient: throttle, spacing, span, status and envelope mapping, and
// the retry policy around every public operation.
#include "quorvane/freelancer/client.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorvane/async/sleep.hpp"
#include "quorvane/freelancer/base_url.hpp"
#include "quorvane/freelancer/envelope.hpp"
#include "quorvane/http/probe_reply.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::freelancer {

namespace net = boost::asio;

namespace {

// Counts the first call as well: three calls with two waits between them.
constexpr int MAX_ATTEMPTS = 3;
constexpr double MIN_SPACING = 0.3;        // seconds from the start of one request to the next
constexpr int BACKOFF_429_SECONDS = 60;
// Lies above RATE_LIMIT_BUFFER, so the request after a back-off is not throttled a second time.
constexpr std::int64_t BUDGET_AFTER_429 = 50;

log::Logger& logger() { return log::get("shared.freelancer_api"); }

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The default Sleeper. Fractions finer than async::Duration are cut off by the cast.
net::awaitable<void> scaled_sleep(double seconds) {
  co_await async::sleep_for(
      std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(seconds)));
}

// Strings are taken out directly because dump() would put JSON quotes around them. Null becomes an
// empty value, not a missing parameter.
std::string query_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return value.dump();
}

// An array [1, 2] under "ids" gives ids=1 and ids=2, in that order; an empty array gives no
// parameter at all.
http::Fields expand_query(const Query& query) {
  http::Fields fields;
  for (const auto& [key, value] : query) {
    if (value.is_array()) {
      for (const auto& element : value) fields.emplace_back(key, query_text(element));
    } else {
      fields.emplace_back(key, query_text(value));
    }
  }
  return fields;
}

}  // namespace

FreelancerClient::FreelancerClient(net::any_io_executor executor, ClientOptions options)
    : token(options.token ? std::move(*options.token) : config::get_settings().freelancer_api_token),
      user_id(options.user_id ? std::move(*options.user_id) : config::get_settings().freelancer_user_id),
      client(std::move(executor)),
      api_root_(options.api_root ? std::move(*options.api_root) : std::string(freelancer_api_root())),
      clock_(options.clock ? std::move(options.clock) : Clock(steady_seconds)),
      sleep_(options.sleeper ? std::move(options.sleeper) : Sleeper(scaled_sleep)),
      timeout_(options.timeout) {
  while (!api_root_.empty() && api_root_.back() == '/') api_root_.pop_back();
}

void FreelancerClient::close() { client.close(); }

// The visit keeps the type of the alternative held, so a numeric id stays a JSON number and a
// textual one a string.
Json FreelancerClient::_user_id_json() const {
  return std::visit([](const auto& id) { return Json(id); }, user_id);
}

// An exception_ptr can only be examined by rethrowing it. The 429 that _send_in_span() raises and
// the 400 of an error envelope are both below 500, so neither is repeated.
bool FreelancerClient::_is_retryable(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const FreelancerAPIError& e) {
    return e.status_code >= 500;
  } catch (...) {
    return false;
  }
}

// Calls `attempt` anew for each try, since an awaitable can be awaited only once. The failure is
// stored and handled after the catch block because co_await is not allowed inside a handler.
// Errors that are not retryable leave unchanged; a server error on the last try leaves as
// RetryExhaustedError with the number of attempts.
net::awaitable<Json> FreelancerClient::_with_retry(Attempt attempt) {
  for (int attempts = 1;; ++attempts) {
    std::exception_ptr failure;
    try {
      co_return co_await attempt();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!_is_retryable(failure)) std::rethrow_exception(failure);
    if (attempts >= MAX_ATTEMPTS) {
      // Rethrown to get the typed error back; _is_retryable() has already established that this
      // handler matches.
      try {
        std::rethrow_exception(failure);
      } catch (const FreelancerAPIError& last) {
        throw RetryExhaustedError(last, attempts);
      }
    }
    // Exponential from 1 s, raised to at least 2 s and capped at 30 s. A shift rather than pow, so the
    // agent, which links this client for its pre-flight check, does not map libm for one call.
    const double wait = std::clamp(static_cast<double>(1 << std::clamp(attempts - 1, 0, 5)), 2.0, 30.0);
    // With three attempts only two waits occur: 1 << 0 = 1 and 1 << 1 = 2, so both come out at 2
    // s.
    co_await sleep_(wait);
  }
}

// Holds a request back first for the budget and then for the spacing, and only then opens the
// span, so neither wait counts in the span's duration. The parameters are taken by value because
// they must survive these suspensions.
net::awaitable<Json> FreelancerClient::_request(std::string method, std::string path, Query query,
                                                std::optional<Json> body) {
  if (_remaining <= RATE_LIMIT_BUFFER) {
    // Spreads the remaining budget over a minute: 10 left waits 6 s, 3 left waits 20 s. The inner
    // max turns zero or a negative budget into 1, which gives 60 s and avoids dividing by zero.
    const double wait = std::max(1.0, 60.0 / static_cast<double>(std::max<std::int64_t>(_remaining, 1)));
    logger().info("Rate limit throttle: {} remaining, waiting {:.1f}s", _remaining, wait);
    co_await sleep_(wait);
  }

  const double elapsed = clock_() - _last_request_time;
  if (elapsed < MIN_SPACING) co_await sleep_(MIN_SPACING - elapsed);
  // The clock is read again because the sleep has moved it; keeping the earlier reading would let
  // the next request start too soon.
  _last_request_time = clock_();

  telemetry::Data data;
  data.emplace_back("http.method", method);
  // Built on the public root even when api_root_ holds an override, and without the query.
  data.emplace_back("http.url", std::string(BASE_URL) + path);
  data.emplace_back("freelancer.rate_remaining", _remaining);
  const std::string description = fmt::format("freelancer {} {}", method, path);
  const std::string op = "http.client";
  // Capturing by reference works because this coroutine's frame stays suspended, with its
  // parameters alive, until sentry_span() finishes.
  auto send = [this, &method, &path, &query, &body](telemetry::Span& span) -> net::awaitable<Json> {
    co_return co_await _send_in_span(span, method, path, query, body);
  };
  co_return co_await telemetry::sentry_span(op, description, std::move(data), std::move(send));
}

net::awaitable<Json> FreelancerClient::_send_in_span(telemetry::Span& span, const std::string& method,
                                                     const std::string& path, const Query& query,
                                                     const std::optional<Json>& body) {
  http::Request request;
  request.method = method;
  request.url = api_root_ + path;
  request.query = expand_query(query);
  request.headers = {{"Freelancer-OAuth-V1", token}, {"Content-Type", "application/json"}};
  if (body) request.body = json::dump_compact(*body);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(async::scaled(timeout_));
  // A strongly shortened time scale can truncate the timeout to 0 ms; the request keeps at least 1
  // ms.
  if (request.timeout <= std::chrono::milliseconds::zero()) request.timeout = std::chrono::milliseconds(1);

  const http::Response response = co_await client.request(std::move(request));

  // The budget is read whatever the status.
  if (auto header = response.header("ratelimit-remaining")) {
    // A header that is not a whole number leaves the previous budget standing.
    if (auto budget = parse_budget(*header)) _remaining = *budget;
  }
  span.set_data("http.status_code", response.status);
  span.set_data("freelancer.rate_remaining_after", _remaining);

  if (response.status == 429) {
    span.set_status("resource_exhausted");
    logger().warning("429 rate limited on {} {}, backing off {}s", method, path, BACKOFF_429_SECONDS);
    // The wait happens here, within the span, and the caller gets the error only afterwards. The
    // budget is set after the sleep and replaces whatever this response's header reported.
    co_await sleep_(BACKOFF_429_SECONDS);
    _remaining = BUDGET_AFTER_429;
    throw FreelancerAPIError(429, "Rate limited");
  }
  if (response.status >= 400) {
    span.set_status("internal_error");
    throw FreelancerAPIError(static_cast<int>(response.status), response.body);
  }

  Json result;
  try {
    // A reply below 400 can still carry an error in its envelope, so the span is marked ok only
    // once unwrapping has succeeded.
    result = unwrap_envelope(response.body, static_cast<int>(response.status));
  } catch (const FreelancerAPIError&) {
    span.set_status("internal_error");
    throw;
  }
  span.set_status("ok");
  co_return result;
}

// Uses a one-off fetch outside FreelancerClient, so throttle, spacing and retries do not apply.
// `root` and `token` are references: the caller must keep both alive until the awaitable
// completes. An http::Error becomes a failed probe instead of an exception.
net::awaitable<http::Probe> probe(const std::string& root, const std::string& token, std::chrono::milliseconds timeout) {
  if (token.empty()) co_return http::Probe::skip("FREELANCER_API_TOKEN unset: projects are not inspired by listings");
  http::Request request;
  request.url = root + "/projects/0.1/projects/active/";
  request.query = {{"limit", "1"}};
  request.headers = {{"Freelancer-OAuth-V1", token}};
  request.timeout = timeout;
  try {
    const http::Response response = co_await http::fetch(std::move(request));
    co_return http::probe_reply(response.status, root, "the token", "renew FREELANCER_API_TOKEN, or unset it",
                                "check QUORVANE_FREELANCER_API_ROOT, or unset FREELANCER_API_TOKEN");
  } catch (const http::Error& e) {
    co_return http::Probe::fail(root + " unreachable: " + e.what(), http::network_fix("QUORVANE_FREELANCER_API_ROOT"));
  }
}

}  // namespace quorvane::freelancer

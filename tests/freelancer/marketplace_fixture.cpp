/*
 * Builds success envelopes and runs a loopback server whose handler takes scripted answers from
 * the front of a queue, then repeats the fallback. The handler and the default clock and sleeper
 * of the clients share one virtual time: a sleep is noted and added to now, so the next arrival is
 * stamped with the later time without real waiting. The lambdas keep a pointer to the Marketplace,
 * which must therefore outlive its clients and stay in place.
 */
#include "marketplace_fixture.hpp"

#include <utility>

#include <boost/asio/use_awaitable.hpp>

namespace quorvane::freelancer::testing {

namespace net = boost::asio;

fakes::HttpResponse success(const Json& result, std::optional<std::string> remaining) {
  auto response = fakes::HttpResponse::json(200, Json{{"status", "success"}, {"result", result}});
  if (remaining) response.headers.emplace_back("ratelimit-remaining", *remaining);
  return response;
}

fakes::HttpResponse with_remaining(fakes::HttpResponse response, std::string remaining) {
  response.headers.emplace_back("RateLimit-Remaining", std::move(remaining));
  return response;
}

Marketplace::Marketplace(net::io_context& io, fakes::HttpServerOptions options) : io_(io) {
  server_ = std::make_unique<fakes::HttpServer>(
      io_,
      [this](const fakes::HttpRequest&) -> net::awaitable<fakes::HttpResponse> {
        arrivals_.push_back(time.now);
        if (script_.empty()) co_return fallback;
        auto next = std::move(script_.front());
        script_.pop_front();
        co_return next;
      },
      std::move(options));
}

void Marketplace::script(std::vector<fakes::HttpResponse> responses) {
  for (auto& r : responses) script_.push_back(std::move(r));
}

std::unique_ptr<FreelancerClient> Marketplace::client(ClientOptions options) {
  // Only unset options are filled in, so a test's own token, user id, root, clock or sleeper is
  // kept.
  if (!options.token) options.token = TOKEN;
  if (!options.user_id) options.user_id = config::UserId(USER_ID);
  if (!options.api_root) options.api_root = api_root();
  if (!options.clock) options.clock = [this] { return time.now; };
  if (!options.sleeper) {
    options.sleeper = [this](double seconds) -> net::awaitable<void> {
      time.sleeps.push_back(seconds);
      time.now += seconds;
      co_return;
    };
  }
  return std::make_unique<FreelancerClient>(io_.get_executor(), std::move(options));
}

}  // namespace quorvane::freelancer::testing

// A loopback marketplace for the client's tests: answers from a script of responses (then a default),
// notes the virtual time at which each request arrives, and hands out clients on a virtual clock whose
// sleeps are recorded and return at once.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/http/http_server.hpp"
#include "quorvane/freelancer/client.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::freelancer::testing {

inline constexpr const char* TOKEN = "tok-7f3a-secret";
inline constexpr std::int64_t USER_ID = 4242;

// Virtual monotonic time: sleeping advances it by the requested seconds and records the request.
struct VirtualTime {
  double now = 1000.0;
  std::vector<double> sleeps;
};

// {"status": "success", "result": result}, with an optional ratelimit-remaining header.
fakes::HttpResponse success(const Json& result, std::optional<std::string> remaining = std::nullopt);
fakes::HttpResponse with_remaining(fakes::HttpResponse response, std::string remaining);

class Marketplace {
 public:
  explicit Marketplace(boost::asio::io_context& io, fakes::HttpServerOptions options = {});

  // Answers to the next requests, in order; afterwards `fallback`.
  void script(std::vector<fakes::HttpResponse> responses);
  fakes::HttpResponse fallback = success(Json::object());

  std::vector<fakes::HttpRequest> requests() const { return server_->requests(); }
  std::size_t connections() const { return server_->connections(); }
  // Virtual time at which each request arrived.
  const std::vector<double>& arrivals() const { return arrivals_; }
  std::string api_root() const { return server_->url() + "/api"; }

  VirtualTime time;

  // A client of this marketplace on the virtual clock; `options` may override the defaults.
  std::unique_ptr<FreelancerClient> client(ClientOptions options = {});

 private:
  boost::asio::io_context& io_;
  std::deque<fakes::HttpResponse> script_;
  std::vector<double> arrivals_;
  std::unique_ptr<fakes::HttpServer> server_;
};

}  // namespace quorvane::freelancer::testing

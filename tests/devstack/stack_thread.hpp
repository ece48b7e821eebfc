// The stand-in stack on an io_context and thread of its own, and small HTTP helpers that speak to it
// from a test's io_context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"
#include "stack.hpp"

namespace quorvane::devstack::testing {

// Keys of the test stacks.
StackOptions test_options();

class StackThread {
 public:
  explicit StackThread(StackOptions options = test_options());
  ~StackThread();
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;

  const std::string& url() const { return url_; }
  const std::string& link_url() const { return link_url_; }
  std::string marketplace_url() const { return url_ + "/api"; }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<Stack> stack_;
  std::string url_;
  std::string link_url_;
  std::thread thread_;
};

// One request to the stack on `io`; the key, when given, goes in X-Agent-Key.
http::Response call(boost::asio::io_context& io, std::string method, const std::string& url,
                    const Json& body = nullptr, const std::string& agent_key = {});
// GET /api/devstack/state.
Json state(boost::asio::io_context& io, const std::string& stack_url);
// Polls the state until `condition` holds or the time is up (the caller's io_context keeps running, so
// clients on it go on working); returns the last state.
boost::asio::awaitable<Json> wait_for_state_async(std::string stack_url, std::function<bool(const Json&)> condition,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Polls the state until `condition` holds or the time is up; returns the last state.
Json wait_for_state(boost::asio::io_context& io, const std::string& stack_url,
                    const std::function<bool(const Json&)>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quorvane::devstack::testing

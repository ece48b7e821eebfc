/*
 * Runs a Stack on an io_context and thread owned by one object, while the helpers send it HTTP
 * requests from the io_context the caller passes in. The helpers reach the stack by URL, so a test
 * can block in its own loop while the stack goes on answering. The stack is built before its
 * thread starts and destroyed after that thread is joined, so the two threads never use it at
 * once.
 */
#include "stack_thread.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run.hpp"

namespace quorvane::devstack::testing {

namespace net = boost::asio;

StackOptions test_options() {
  StackOptions o;
  o.agent_key = "test-agent-key";
  o.model_key = "test-model-key";
  o.marketplace_token = "test-marketplace-token";
  o.sentry_key = "testsentrykey";
  return o;
}

StackThread::StackThread(StackOptions options)
    : stack_(std::make_unique<Stack>(io_, std::move(options))), url_(stack_->url()), link_url_(stack_->link_url()) {
  thread_ = std::thread([this] {
    // Without the guard run() would return as soon as the loop had no pending work.
    auto guard = net::make_work_guard(io_);
    io_.run();
  });
}

StackThread::~StackThread() {
  // The order matters: stop() makes run() return in spite of the guard, and the join ensures that
  // no handler is still running when the Stack is destroyed.
  io_.stop();
  thread_.join();
  stack_.reset();
}

http::Response call(net::io_context& io, std::string method, const std::string& url, const Json& body,
                    const std::string& agent_key) {
  http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.timeout = std::chrono::seconds(10);
  if (!agent_key.empty()) request.headers.emplace_back("X-Agent-Key", agent_key);
  if (!body.is_null()) request.json(body);
  return quorvane::testing::run(io, http::fetch(std::move(request)));
}

Json state(net::io_context& io, const std::string& stack_url) {
  return call(io, "GET", stack_url + "/api/devstack/state").json();
}

net::awaitable<Json> wait_for_state_async(std::string stack_url, std::function<bool(const Json&)> condition,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  http::Request request;
  request.url = stack_url + "/api/devstack/state";
  request.timeout = std::chrono::seconds(10);
  Json last = (co_await http::fetch(request)).json();
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!condition(last) && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(net::use_awaitable);
    last = (co_await http::fetch(request)).json();
  }
  co_return last;
}

Json wait_for_state(net::io_context& io, const std::string& stack_url,
                    const std::function<bool(const Json&)>& condition, std::chrono::milliseconds timeout) {
  // The margin covers a last fetch begun just before the deadline: with a timeout of 20 s, it may
  // end at about 30 s, still within 35 s.
  return quorvane::testing::run(io, wait_for_state_async(stack_url, condition, timeout), timeout + std::chrono::seconds(15));
}

}  // namespace quorvane::devstack::testing

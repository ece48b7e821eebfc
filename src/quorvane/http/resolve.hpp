// Name resolution under a time limit. getaddrinfo cannot be interrupted, and a loop's own resolver
// thread is joined when the loop is destroyed, so with a dead name server either would hold the caller
// (and the exit) far beyond any time-out. Names are resolved on a thread of their own instead, which is
// left to finish alone when the time is up.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace quorvane::http::detail {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// The endpoints of host:port, or the error: boost::asio::error::timed_out when `timeout` passed first.
// An address literal is converted at once, without a thread.
boost::asio::awaitable<std::pair<boost::system::error_code, Endpoints>> resolve(
    const std::string& host, const std::string& port, std::chrono::steady_clock::duration timeout);

// For tests: every later name resolution waits this long before it starts (a dead name server).
void set_resolve_delay_for_tests(std::chrono::milliseconds delay);

}  // namespace quorvane::http::detail

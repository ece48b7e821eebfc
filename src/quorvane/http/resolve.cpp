#include "quorvane/http/resolve.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::http::detail {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<long long> g_delay_ms{0};

}  // namespace

// What the resolving thread and the waiting coroutine share. The timer is touched only on the loop,
// and only while the coroutine still waits (`abandoned` false).
struct Lookup {
  std::mutex mutex;
  bool finished = false;
  bool abandoned = false;
  error_code ec;
  Endpoints endpoints;
  std::optional<net::any_io_executor> executor;
  net::steady_timer* timer = nullptr;
};

namespace {

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& port) {
  if (const auto delay = g_delay_ms.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // The synchronous resolve of a private context calls getaddrinfo right here, with no thread of its own.
  net::io_context private_context;
  tcp::resolver resolver(private_context);
  error_code ec;
  const auto results = resolver.resolve(host, port, ec);
  Endpoints endpoints;
  if (!ec)
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  std::lock_guard lock(lookup->mutex);
  lookup->finished = true;
  lookup->ec = ec;
  lookup->endpoints = std::move(endpoints);
  if (lookup->abandoned) return;
  // Posted while the mutex is held: the waiter cannot give up, and its loop cannot go away, meanwhile.
  net::post(*lookup->executor, [lookup] {
    std::lock_guard inner(lookup->mutex);
    if (!lookup->abandoned && lookup->timer) lookup->timer->cancel();
  });
}

}  // namespace

Resolver::Resolver(const net::any_io_executor& executor) : timer_(executor) {}
Resolver::~Resolver() = default;

void Resolver::cancel() {
  cancelled_ = true;
  timer_.cancel();
}

net::awaitable<std::pair<error_code, Endpoints>> Resolver::resolve(const std::string& host, const std::string& port,
                                                                   std::chrono::steady_clock::duration timeout) {
  cancelled_ = false;
  error_code parse_ec;
  const auto address = net::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    unsigned long number = 0;
    try {
      number = std::stoul(port);
    } catch (const std::exception&) {
      number = 65536;
    }
    if (number > 65535) co_return std::pair{net::error::make_error_code(net::error::service_not_found), Endpoints{}};
    co_return std::pair{error_code{}, Endpoints{tcp::endpoint(address, static_cast<unsigned short>(number))}};
  }

  const auto end = std::chrono::steady_clock::now() + timeout;
  auto lookup = std::make_shared<Lookup>();
  timer_.expires_at(end);
  {
    std::lock_guard lock(lookup->mutex);
    lookup->executor = timer_.get_executor();
    lookup->timer = &timer_;
  }
  // However this coroutine ends (answer, time-out, cancel, or its loop destroyed), the thread is on its own.
  struct Abandon {
    std::shared_ptr<Lookup> lookup;
    ~Abandon() {
      std::lock_guard lock(lookup->mutex);
      lookup->abandoned = true;
      lookup->timer = nullptr;
    }
  } abandon{lookup};
  try {
    std::thread(run_lookup, lookup, host, port).detach();
  } catch (const std::system_error& e) {
    co_return std::pair{e.code(), Endpoints{}};
  }
  for (;;) {
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->finished) co_return std::pair{lookup->ec, std::move(lookup->endpoints)};
    }
    if (cancelled_) co_return std::pair{net::error::make_error_code(net::error::operation_aborted), Endpoints{}};
    if (std::chrono::steady_clock::now() >= end)
      co_return std::pair{net::error::make_error_code(net::error::timed_out), Endpoints{}};
    auto [wait_ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    (void)wait_ec;
  }
}

void set_resolve_delay_for_tests(std::chrono::milliseconds delay) {
  g_delay_ms.store(delay.count());
}

}  // namespace quorvane::http::detail

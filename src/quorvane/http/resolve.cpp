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

net::awaitable<std::pair<error_code, Endpoints>> resolve(const std::string& host, const std::string& port,
                                                         std::chrono::steady_clock::duration timeout) {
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

  auto lookup = std::make_shared<Lookup>();
  const auto executor = co_await net::this_coro::executor;
  net::steady_timer timer(executor);
  timer.expires_after(timeout);
  {
    std::lock_guard lock(lookup->mutex);
    lookup->executor = executor;
    lookup->timer = &timer;
  }
  // However this coroutine ends (answer, time-out, or its loop destroyed), the thread is on its own.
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
  auto [wait_ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
  (void)wait_ec;
  std::lock_guard lock(lookup->mutex);
  if (!lookup->finished) co_return std::pair{net::error::make_error_code(net::error::timed_out), Endpoints{}};
  co_return std::pair{lookup->ec, std::move(lookup->endpoints)};
}

void set_resolve_delay_for_tests(std::chrono::milliseconds delay) {
  g_delay_ms.store(delay.count());
}

}  // namespace quorvane::http::detail

// Envelope transport: a bounded queue drained by one task on the bound event loop, a budgeted flush on a
// private loop at exit, and a synchronous send. Failures are counted and logged at DEBUG, never raised.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <ctime>
#include <deque>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/transport_internal.hpp"

namespace quorvane::telemetry {

namespace net = boost::asio;

namespace {

// Each network step of a send; the server is ours, so a slow answer is not worth waiting for.
constexpr std::chrono::milliseconds kStepTimeout{3000};

log::Logger& transport_log() {
  return log::get("shared.sentry.transport");
}

struct State {
  std::mutex mutex;
  std::deque<detail::Outgoing> queue;
  std::size_t queued_bytes = 0;  // of the envelopes in `queue`
  // What the drain task is sending: its loop may stop (shutdown) before the answer, so flush sends it
  // again. The server keeps one event per event_id.
  std::optional<detail::Outgoing> in_flight;
  std::size_t dropped = 0;
  bool draining = false;
  std::optional<net::any_io_executor> executor;
  net::execution_context* context = nullptr;
};

State& state() {
  static State s;
  return s;
}

std::size_t weight(const detail::Outgoing& out) {
  return out.url.size() + out.auth.size() + out.event_id.size() + out.item.size();
}

// The queue's front, taken out. Caller holds the mutex; the queue is not empty.
detail::Outgoing take_front(State& s) {
  detail::Outgoing out = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued_bytes -= std::min(s.queued_bytes, weight(out));
  return out;
}

// Lives in the bound loop's execution context; when that loop is destroyed the binding goes with it,
// so nothing is ever posted to a dead loop.
class Binding : public net::execution_context::service {
 public:
  static inline net::execution_context::id id;
  explicit Binding(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  void shutdown() override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.context == &context()) {
      s.executor.reset();
      s.context = nullptr;
      s.draining = false;
    }
  }
};

http::Request to_request(const detail::Outgoing& out, std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = out.url;
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", out.auth}};
  req.body = detail::envelope_text(out);
  req.timeout = timeout;
  return req;
}

std::optional<detail::Outgoing> pop() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.queue.empty()) return std::nullopt;
  return take_front(s);
}

// Through a keep-alive pool when one is given: a burst of events then costs one connection.
net::awaitable<bool> send_one(detail::Outgoing out, std::chrono::milliseconds timeout, http::Pool* pool) {
  bool ok = false;
  try {
    // Not a conditional expression: GCC 12 miscompiles co_await inside one.
    http::Response response;
    if (pool)
      response = co_await pool->request(to_request(out, timeout));
    else
      response = co_await http::fetch(to_request(out, timeout));
    ok = response.status >= 200 && response.status < 300;
    if (!ok) transport_log().debug("Sentry answered {}", response.status);
  } catch (const std::exception& e) {
    transport_log().debug("Sentry send failed: {}", e.what());
  }
  co_return ok;
}

net::awaitable<void> drain() {
  http::Pool pool(co_await net::this_coro::executor);
  for (;;) {
    std::optional<detail::Outgoing> out;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      if (s.queue.empty()) {
        s.draining = false;
        co_return;
      }
      out = take_front(s);
      s.in_flight = out;
    }
    co_await send_one(std::move(*out), kStepTimeout, &pool);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.in_flight.reset();
  }
}

// Starts the drain task when a loop is bound and none is running. Caller holds the mutex.
void start_drain_locked(State& s) {
  if (s.draining || !s.executor || s.queue.empty()) return;
  s.draining = true;
  // Posted, never run inline: the caller may be a log call, and holds the mutex.
  net::post(*s.executor, [executor = *s.executor] {
    net::co_spawn(executor, drain(), [](std::exception_ptr e) {
      if (!e) return;
      auto& st = state();
      std::lock_guard lock(st.mutex);
      st.draining = false;
    });
  });
}

// What flush does on its private loop: everything queued, one by one, until the deadline.
net::awaitable<void> send_all(std::chrono::steady_clock::time_point deadline) {
  http::Pool pool(co_await net::this_coro::executor);
  while (auto out = pop()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) co_return;
    co_await send_one(std::move(*out), std::min(left, kStepTimeout), &pool);
  }
}

}  // namespace

void bind_executor(net::any_io_executor task_executor) {
  // The loop itself: a task's executor would keep its span alive.
  net::any_io_executor executor = detail::loop_executor(task_executor);
  net::execution_context& ctx = net::query(executor, net::execution::context);
  net::use_service<Binding>(ctx);
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (s.context != &ctx) s.draining = false;
  s.executor = std::move(executor);
  s.context = &ctx;
  start_drain_locked(s);
}

namespace detail {

net::awaitable<std::shared_ptr<SpanState>> bind_current_executor() {
  auto executor = co_await net::this_coro::executor;
  bool bound = false;
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    bound = s.executor.has_value();
  }
  if (!bound) bind_executor(executor);
  co_return current_span(executor);
}

void enqueue(Outgoing out) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const std::size_t bytes = weight(out);
  if (s.queue.size() >= kQueueCapacity || (!s.queue.empty() && s.queued_bytes + bytes > kQueueBytes)) {
    ++s.dropped;
    return;
  }
  s.queued_bytes += bytes;
  s.queue.push_back(std::move(out));
  start_drain_locked(s);
}

bool send_now(const Outgoing& out, std::chrono::milliseconds timeout) {
  net::io_context io;
  bool ok = false;
  net::co_spawn(io, send_one(out, timeout, nullptr), [&](std::exception_ptr, bool result) { ok = result; });
  io.run_for(timeout);
  return ok;
}

void reset_transport() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.queue.clear();
  s.queued_bytes = 0;
  s.in_flight.reset();
  s.dropped = 0;
  s.draining = false;
  s.executor.reset();
  s.context = nullptr;
}

}  // namespace detail

void flush(std::chrono::milliseconds budget) {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.in_flight) {
      s.queued_bytes += weight(*s.in_flight);
      s.queue.push_front(std::move(*s.in_flight));
      s.in_flight.reset();
    }
    if (s.queue.empty()) return;
  }
  net::io_context io;
  net::co_spawn(io, send_all(std::chrono::steady_clock::now() + budget), [](std::exception_ptr) {});
  io.run_for(budget);
}

std::size_t dropped_count() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.dropped;
}

std::size_t queued_count() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.queue.size();
}

boost::asio::awaitable<http::Probe> probe(const std::string& dsn_text, std::chrono::milliseconds timeout) {
  if (dsn_text.empty()) co_return http::Probe::skip("SENTRY_DSN is empty: telemetry off");
  Dsn dsn;
  try {
    dsn = Dsn::parse(dsn_text);
  } catch (const std::exception& e) {
    co_return http::Probe::fail(std::string("SENTRY_DSN does not parse: ") + e.what(),
                                "copy the DSN from the project's client keys page");
  }
  http::Request request;
  request.method = "POST";
  request.url = dsn.envelope_url();
  request.headers = {{"X-Sentry-Auth", dsn.auth_header()}, {"Content-Type", "application/x-sentry-envelope"}};
  const std::string payload = R"({"timestamp":)" + std::to_string(std::time(nullptr)) + R"(,"discarded_events":[]})";
  request.body = "{}\n" + json::dump_compact(Json{{"type", "client_report"}, {"length", payload.size()}}) + "\n" + payload;
  request.timeout = timeout;
  try {
    const http::Response response = co_await http::fetch(std::move(request));
    if (response.status / 100 != 2)
      co_return http::Probe::fail(fmt::format("{} refused an envelope (HTTP {})", dsn.host, response.status),
                                  "check SENTRY_DSN (its public key and project)");
    co_return http::Probe::ok(dsn.host + " accepts envelopes");
  } catch (const http::Error& e) {
    co_return http::Probe::fail(dsn.host + " unreachable: " + e.what(), http::network_fix("SENTRY_DSN"));
  }
}

}  // namespace quorvane::telemetry

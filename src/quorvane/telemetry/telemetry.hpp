// Error and performance telemetry for the platform's own Sentry server: set-up for a named component,
// transactions and spans around coroutine bodies, user context, breadcrumbs and log capture.
// Sending never blocks or fails the caller: envelopes go through a bounded queue drained by a task on
// the event loop; telemetry::flush sends what is left at exit within a budget. There is no profiler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quorvane/http/client.hpp"
#include <vector>

#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::telemetry {

// Named values, kept in the order given: tags are text, span data and breadcrumb data any JSON value.
using Tags = std::vector<std::pair<std::string, std::string>>;
using Data = std::vector<std::pair<std::string, Json>>;

namespace detail {
struct SpanState;
}

// A transaction or one of its spans. Copies refer to the same span. Setters after the span has
// finished have no effect.
class Span {
 public:
  Span() = default;  // a span that records nothing
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}

  void set_tag(const std::string& key, const std::string& value);
  void set_data(const std::string& key, Json value);
  // Sentry span status: "ok", "internal_error", "resource_exhausted", ...
  void set_status(const std::string& status);
  // A transaction's named figure (Sentry's "measurements": {name: {value, unit}}); `unit` such as
  // "none", "millisecond" or a custom one. Spans that are not transactions ignore it.
  void set_measurement(const std::string& name, double value, const std::string& unit = "none");

  std::string status() const;
  std::string op() const;
  std::string trace_id() const;
  std::string span_id() const;
  bool is_transaction() const;

  const std::shared_ptr<detail::SpanState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::SpanState> state_;
};
using Transaction = Span;

// The hint handed to the hooks: the error behind an event, when there is one.
struct Hint {
  std::optional<log::ErrorInfo> exc_info;
};

// Sets telemetry up for `component` (release "{component}@{version}") from get_settings().sentry_dsn,
// or only remembers the component when the DSN is empty. Logs "Sentry initialized: ..." on shared.sentry.
void init_sentry(const std::string& component, const std::string& version = "0.0.0");

// The component of the latest init_sentry call; empty before it.
std::string remembered_component();

// True once a client is set up (init_sentry with a DSN, or init_client).
bool client_initialized();

// A bare client for the install check: that DSN and release, no tags, no hooks, no log capture.
// Throws std::invalid_argument for a malformed DSN.
void init_client(const std::string& dsn, const std::string& release);

// Sends one message event and waits for the server's answer, at most `timeout` (runs a private event
// loop). True when the server accepted it; false without a client or on any failure.
bool capture_message_sync(const std::string& message, const std::string& level,
                          std::chrono::milliseconds timeout);

// Sends one error event for `message` at `level`, with `error` as its exception when given. Queued.
void capture_event(const std::string& message, const std::string& level, const std::string& logger = "",
                   std::optional<log::ErrorInfo> error = std::nullopt);

void set_user_context(const std::string& user_id, const std::string& username = "",
                      const std::string& email = "");

void add_breadcrumb(const std::string& message, const std::string& category = "app",
                    const std::string& level = "info", const Data& data = {});

// The hooks given to the client: tag `component` (and `exception_type` from the hint's error).
Json _before_send(Json event, const Hint& hint);
Json _before_send_transaction(Json event, const Hint& hint);

// The event loop whose task drains the send queue; bind it when the loop starts, so that events are sent
// while it runs. The transaction and span wrappers bind the loop they run on when none is bound yet;
// the binding ends by itself when that loop is destroyed.
void bind_executor(boost::asio::any_io_executor executor);

// Sends what is still queued, waiting at most `budget`; for the exit of the process.
void flush(std::chrono::milliseconds budget = std::chrono::milliseconds(2000));

// Envelopes dropped because the queue was full, and envelopes waiting in it.
std::size_t dropped_count();
std::size_t queued_count();

// Masks API keys, tokens, `key=` query values, credential headers and the current settings' secret
// values in a text, and every string inside a JSON value (also values under credential-like keys).
std::string scrub(const std::string& text);
Json scrub(Json value);

// Forgets the client, scope, queue, component and bound loop (for tests).
void reset_for_tests();

// The Sentry DSN: {scheme}://{public_key}@{host}[:{port}]/[{path}/]{project_id}.
// Whether the DSN parses and its project takes an envelope: an empty client report is sent, which the
// server counts and shows nowhere. Skipped for an empty DSN (telemetry off).
boost::asio::awaitable<http::Probe> probe(const std::string& dsn_text, std::chrono::milliseconds timeout);

struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with ":port" when one was given
  std::string path;  // "" or "some/path/" (with the trailing slash)
  std::string project_id;

  // Throws std::invalid_argument for a malformed DSN (the text never contains the key).
  static Dsn parse(const std::string& text);
  std::string envelope_url() const;  // {scheme}://{host}/{path}api/{project_id}/envelope/
  std::string auth_header() const;   // the X-Sentry-Auth value
};

namespace detail {

// Opens a span under `parent` (the current span of the task; none: recorded nowhere), or a
// transaction when `transaction`, and returns it.
Span open_span(bool transaction, const std::string& name, const std::string& op,
               const std::string& description, const Tags& tags, const Data& data,
               const std::shared_ptr<SpanState>& parent);
// Sets the status, finishes the span and (for a transaction) queues it for sending.
void close_span(const Span& span, bool failed);

// The span whose body the task runs in (from the task's executor); null outside any.
std::shared_ptr<SpanState> current_span(const boost::asio::any_io_executor& executor);
// The loop's own executor behind a task's executor.
boost::asio::any_io_executor loop_executor(const boost::asio::any_io_executor& executor);
// Runs `body` as a task whose current span is `span`, and waits for it.
boost::asio::awaitable<void> run_in_scope(std::shared_ptr<SpanState> span, boost::asio::awaitable<void> body);

// Binds the calling task's loop when none is bound yet, and returns the task's current span.
boost::asio::awaitable<std::shared_ptr<SpanState>> bind_current_executor();

template <class A>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
  using type = T;
};

template <class Body>
using body_result_t = typename awaitable_value<std::invoke_result_t<Body&, Span&>>::type;

template <class Body>
boost::asio::awaitable<body_result_t<Body>> run_scoped(Span span, Body body) {
  using T = body_result_t<Body>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  auto scoped = [&]() -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await body(span);
      } else {
        result.emplace(co_await body(span));
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await run_in_scope(span.state(), scoped());
  close_span(span, error != nullptr);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

}  // namespace detail

// Runs `body(transaction)` (returning boost::asio::awaitable<T>) inside a transaction: status "ok", or on
// failure the status the body set ("internal_error" when it set none) with the body's error passed on
// unchanged; finished and queued either way. Spans close the same way.
template <class Body>
boost::asio::awaitable<detail::body_result_t<Body>> sentry_transaction(std::string name, std::string op,
                                                                       Tags tags, Body body) {
  co_await detail::bind_current_executor();
  Span span = detail::open_span(true, name, op, "", tags, {}, nullptr);
  co_return co_await detail::run_scoped(std::move(span), std::move(body));
}

template <class Body>
boost::asio::awaitable<detail::body_result_t<Body>> sentry_transaction(std::string name, Body body) {
  return sentry_transaction(std::move(name), "task", Tags{}, std::move(body));
}

// Runs `body(span)` inside a child of the current span (or of the transaction); named values become
// span data. Outside any transaction the span is recorded nowhere, but the body still runs the same.
template <class Body>
boost::asio::awaitable<detail::body_result_t<Body>> sentry_span(std::string op, std::string description,
                                                                Data data, Body body) {
  const auto parent = co_await detail::bind_current_executor();
  Span span = detail::open_span(false, "", op, description, {}, data, parent);
  co_return co_await detail::run_scoped(std::move(span), std::move(body));
}

template <class Body>
boost::asio::awaitable<detail::body_result_t<Body>> sentry_span(std::string op, std::string description,
                                                                Body body) {
  return sentry_span(std::move(op), std::move(description), Data{}, std::move(body));
}

template <class Body>
boost::asio::awaitable<detail::body_result_t<Body>> sentry_span(std::string op, Body body) {
  return sentry_span(std::move(op), "", Data{}, std::move(body));
}

}  // namespace quorvane::telemetry

/*
 * Keeps one WebSocket connection to a server open from a background coroutine, reconnecting with
 * growing waits, and passes incoming messages to registered callbacks. start() spawns run_loop,
 * which repeats connect_and_listen: open, send "online", then read frames until the connection
 * ends. The state lives in a shared Impl that the coroutine frames also hold, so it can outlast
 * the client object. A RunTask carries the cancel request and the end of one run between stop(),
 * the destructor and the loop. Outgoing messages share one send path, which drops them while no
 * connection is open.
 */
#include "quorvane/link/agent_ws_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvane/async/sleep.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/link/connection.hpp"
#include "quorvane/link/envelope.hpp"
#include "quorvane/link/incoming.hpp"
#include "quorvane/link/ws_url.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::link {

namespace net = boost::asio;
using detail::Connection;

namespace {

log::Logger& logger() { return log::get("shared.ws_client"); }

std::string host_name() {
  // The buffer is zero-filled and gethostname is told it is one byte shorter, so a terminator
  // remains even if the name is cut off.
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

// Removes every trailing slash, so "a//" becomes "a"; text made only of slashes becomes empty.
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// What an error says about itself, for the log lines that quote it.
std::string error_text(const std::exception_ptr& error) {
  const auto info = log::describe(error);
  if (!info) return {};
  return info->message.empty() ? info->type : info->message;
}

}  // namespace

// One run of the background loop, from start to its end. Kept apart from the client so that a stop
// followed at once by a start never confuses the old task with the new one.
struct RunTask {
  net::cancellation_signal cancel;
  // Set before the signal is emitted. run_loop catches whatever an await throws, so this flag, not
  // the exception, tells it that a cancel was asked for.
  bool cancel_requested = false;
  bool done = false;
};

// The client, the run loop's frame and its completion handler each hold this by shared_ptr; posted
// log records and LoopWatch hold it weakly.
struct AgentWSClient::Impl : std::enable_shared_from_this<Impl> {
  // The event loop is being destroyed: release every I/O object while its services still exist, and
  // never touch the loop again (a client may outlive its io_context).
  void loop_gone() {
    gone = true;
    running = false;
    loop = nullptr;
    ws.reset();
    opening.reset();
    task_ended.reset();
    executor.reset();
  }
  bool gone = false;

  std::string component;
  std::string instance_id;
  std::string ws_url;
  LinkTimings timings;

  // Set by the first start() and kept across stop(); empty again once the loop is destroyed, which
  // lets a later start() adopt another loop.
  std::optional<net::any_io_executor> executor;
  // Atomic because loop_running_in_this_thread() may be asked from a thread other than the loop's.
  std::atomic<net::io_context*> loop{nullptr};
  std::unique_ptr<detail::Signal> task_ended;

  std::shared_ptr<Connection> ws;       // the open connection (`_ws`)
  std::shared_ptr<Connection> opening;  // the connection being opened, so stop can abort it
  std::shared_ptr<RunTask> task;        // `_task`
  bool running = false;
  // Waits completed since the last successful open; run_loop clamps it to the last entry of
  // BACKOFF_SCHEDULE.
  std::size_t backoff_index = 0;
  std::vector<Callback> task_callbacks;
  std::vector<Callback> instruction_callbacks;
  StateObserver state_observer;

  bool connected() const { return ws && ws->is_open(); }

  net::awaitable<void> send(Json payload) {
    if (!connected()) co_return;
    std::string text;
    try {
      text = json::dump_compact(payload);
    } catch (const std::exception&) {
      co_return;  // a message that cannot be written is lost like one sent while down
    }
    // A copy of the pointer keeps this connection alive across the await, during which `ws` may be
    // reset or replaced.
    auto connection = ws;
    co_await connection->send(std::move(text));
  }

  net::awaitable<void> send_status(std::string status, std::string task_name, Json detail) {
    co_await send(build_envelope("status", component, instance_id, status_data(status, task_name, detail)));
  }

  // Static, with both pointers as parameters, so the coroutine frame owns the state and the loop
  // can wind down after the client is destroyed.
  static net::awaitable<void> run_loop(std::shared_ptr<Impl> self, std::shared_ptr<RunTask> run) {
    while (self->running && !run->cancel_requested) {
      std::exception_ptr error;
      try {
        co_await self->connect_and_listen(*run);
      } catch (...) {
        error = std::current_exception();
      }
      // Checked before logging, so a deliberate cancel is not reported as a connection error.
      if (run->cancel_requested) co_return;
      if (error)
        logger().debug("WS connection error for {}: {}", self->component, redact_url(error_text(error), self->ws_url));
      // stop() clears `running` before closing the connection, so a graceful close ends the loop
      // here instead of leading to a reconnect.
      if (!self->running) break;

      // After a connection that had opened, backoff_index is 0: the first entry is used and
      // "attempt 1" logged. Each further failure moves one entry on, and past the end the last
      // delay repeats while the attempt number keeps growing.
      const auto index = std::min(self->backoff_index, BACKOFF_SCHEDULE.size() - 1);
      const int delay = BACKOFF_SCHEDULE[index];
      logger().info("WS reconnecting {} in {}s (attempt {})", self->component, delay, self->backoff_index + 1);
      if (self->state_observer) self->state_observer(LinkState{false, std::chrono::seconds(delay)});
      bool slept = true;
      try {
        co_await async::sleep_for(std::chrono::seconds(delay));
      } catch (...) {
        slept = false;
      }
      if (!slept || run->cancel_requested) co_return;
      ++self->backoff_index;
    }
  }

  // Makes one attempt and returns when its connection ends; a failed open is rethrown to run_loop.
  // Either way run_loop waits before the next attempt, unless it was stopped.
  net::awaitable<void> connect_and_listen(RunTask& run) {
    logger().info("WS connecting to {}", shown_url(ws_url));

    std::shared_ptr<Connection> connection;
    std::exception_ptr open_error;
    bool reportable = false;
    try {
      const auto endpoint = parse_ws_url(ws_url);
      connection = Connection::create(*executor, endpoint.secure);
      // Published before the open is awaited, since `ws` is still empty then and stop() or the
      // destructor needs something to abort.
      opening = connection;
      co_await connection->open(endpoint, async::scaled(timings.open_timeout));
    } catch (const InvalidUrl&) {
      reportable = true;
      open_error = std::current_exception();
    } catch (const detail::OpenError& e) {
      reportable = e.reportable();
      open_error = std::current_exception();
    } catch (...) {
      open_error = std::current_exception();
    }
    opening.reset();
    if (open_error) {
      // Only a bad URL or an OpenError marked reportable earns a warning; run_loop logs other
      // failures at debug level. The URL holds the key, so the text goes through redact_url first.
      if (reportable && !run.cancel_requested)
        logger().warning("WS connect failed for {}: {}", component, redact_url(error_text(open_error), ws_url));
      std::rethrow_exception(open_error);
    }

    // Assigned only after the open succeeded, so connected() stays false while opening. Resetting
    // the backoff here makes the next outage start from the shortest position in the schedule
    // again.
    ws = connection;
    backoff_index = 0;
    logger().info("WS connected: {}", component);
    if (state_observer) state_observer(LinkState{true, {}});
    // Whatever way this attempt ends, the connection is gone and its tasks wind down.
    struct Release {
      Impl& impl;
      std::shared_ptr<Connection> connection;
      ~Release() {
        connection->abort();
        // Compared first, so that only this attempt's own connection is cleared from `ws`.
        if (impl.ws == connection) impl.ws.reset();
      }
    } release{*this, connection};

    connection->start(async::scaled(timings.ping_interval), async::scaled(timings.pong_timeout),
                      async::scaled(timings.write_timeout));
    // Sent after each successful open, so a reconnect announces itself as well.
    co_await send_status("online", {}, nullptr);

    for (;;) {
      // Returning with nothing queued means the connection has ended. Frames already queued are
      // handled first, one at a time: a slow callback delays the frames behind it.
      co_await connection->wait_incoming();
      if (!connection->has_incoming()) break;
      const auto frame = connection->take_incoming();
      // (Kept out of the co_await expression: GCC 12 mishandles temporaries there.)
      auto message = decode_incoming(frame.payload, frame.text);
      co_await handle_message(std::move(message), run);
    }
    if (connection->end() == Connection::End::closed_with_error && !run.cancel_requested)
      logger().info("WS connection closed for {}", component);
  }

  net::awaitable<void> handle_message(IncomingMessage message, RunTask& run) {
    const Json& type = message.type;
    const Json& data = message.data;

    // A copy, because a callback may register another one while it is awaited, and growing the
    // original vector would invalidate the iteration.
    std::vector<Callback> callbacks;
    switch (message.kind) {
      case IncomingMessage::Kind::task: callbacks = task_callbacks; break;
      case IncomingMessage::Kind::instruction: callbacks = instruction_callbacks; break;
      case IncomingMessage::Kind::ignored:
      case IncomingMessage::Kind::pong: co_return;
      case IncomingMessage::Kind::unknown:
        logger().debug("Unknown WS message type: {}", type_text(type));
        co_return;
    }

    for (const auto& callback : callbacks) {
      std::exception_ptr failure;
      try {
        co_await callback(data);
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) continue;
      // During a cancel the failure is passed up so that the run ends. Otherwise it costs only
      // this message: if the second of three callbacks throws, the third is skipped and the next
      // frame is still read.
      if (run.cancel_requested) std::rethrow_exception(failure);
      logger().error("Error in WS message handler ({}, type={}): {}", component, type_text(type), error_text(failure));
      break;
    }
  }
};

namespace {

// Registered with the execution context of every started client; its shutdown, which runs while the
// context is destroyed, tells the clients that their loop is gone.
class LoopWatch final : public net::execution_context::service {
 public:
  // Asio finds a service by this id, so use_service creates one LoopWatch per context and returns
  // the same one to later clients.
  static inline net::execution_context::id id;
  explicit LoopWatch(net::execution_context& context) : net::execution_context::service(context) {}
  void watch(std::weak_ptr<AgentWSClient::Impl> client) { clients_.push_back(std::move(client)); }

 private:
  // Asio shuts down all services of a context before it destroys the first, so the clients can
  // still release their timers and sockets here. Clients already destroyed fail to lock and are
  // skipped.
  void shutdown() override {
    for (auto& weak : clients_)
      if (auto client = weak.lock()) client->loop_gone();
    clients_.clear();
  }
  std::vector<std::weak_ptr<AgentWSClient::Impl>> clients_;
};

}  // namespace

AgentWSClient::AgentWSClient(std::string component, std::string instance_id, std::string ws_url, std::string api_key,
                             LinkTimings timings)
    : impl_(std::make_shared<Impl>()) {
  impl_->component = std::move(component);
  // Component "planner" with no instance id on host "box1" becomes "planner-box1".
  impl_->instance_id = instance_id.empty() ? impl_->component + "-" + host_name() : std::move(instance_id);
  // Settings are read only for what the caller left out.
  const std::string base = strip_trailing_slashes(ws_url.empty() ? config::get_settings().ws_url : std::move(ws_url));
  const std::string key = api_key.empty() ? config::get_settings().agent_api_key : std::move(api_key);
  // The key is part of the stored URL, so log lines show it through shown_url or redact_url.
  impl_->ws_url = base + "/" + impl_->instance_id + "?key=" + key;
  impl_->timings = timings;
}

AgentWSClient::~AgentWSClient() {
  // Without a stop, end the background work anyway; its frames hold the state alive until they end.
  auto& impl = *impl_;
  // loop_gone() has already released the I/O objects, and the loop must not be touched any more.
  if (impl.gone) return;
  impl.running = false;
  if (impl.task && !impl.task->done) {
    impl.task->cancel_requested = true;
    impl.task->cancel.emit(net::cancellation_type::terminal);
  }
  if (impl.opening) impl.opening->abort();
  if (impl.ws) impl.ws->abort();
}

const std::string& AgentWSClient::component() const { return impl_->component; }
const std::string& AgentWSClient::instance_id() const { return impl_->instance_id; }
const std::string& AgentWSClient::ws_url() const { return impl_->ws_url; }

// Returns once the loop is spawned, without waiting for a connection; does nothing while the
// client is running.
net::awaitable<void> AgentWSClient::start() {
  auto& impl = *impl_;
  if (impl.running) co_return;
  impl.running = true;
  if (!impl.executor) {
    impl.executor = co_await net::this_coro::executor;
    impl.gone = false;
    net::use_service<LoopWatch>(net::query(*impl.executor, net::execution::context)).watch(impl_);
    impl.task_ended = std::make_unique<detail::Signal>(*impl.executor);
    // The forwarder's "loop runs in this thread" test needs the io_context behind the executor.
    using Tracked = decltype(net::require(std::declval<net::io_context::executor_type>(),
                                          net::execution::outstanding_work.tracked));
    // target() matches only the exact executor type, so both the plain and the work-tracking form
    // are tried. With any other executor `loop` stays null and loop_running_in_this_thread()
    // answers false.
    if (const auto* plain = impl.executor->target<net::io_context::executor_type>())
      impl.loop = &plain->context();
    else if (const auto* tracked = impl.executor->target<Tracked>())
      impl.loop = &tracked->context();
  }
  // The line comes first: the task starts running inside co_spawn.
  logger().info("WS client starting for {}", impl.component);
  auto run = std::make_shared<RunTask>();
  // Stored before co_spawn, because the loop may already run inside that call.
  impl.task = run;
  auto self = impl_;
  net::co_spawn(*impl.executor, Impl::run_loop(self, run),
                net::bind_cancellation_slot(run->cancel.slot(), [self, run](std::exception_ptr error) {
                  // Set before the notification, so that a woken stop() sees it when it tests
                  // again. The signal is null if the loop is being destroyed.
                  run->done = true;
                  if (self->task_ended) self->task_ended->notify();
                  if (error && !run->cancel_requested)
                    logger().exception(log::Level::error, error, "WS run loop of {} ended unexpectedly", self->component);
                }));
}

// Closes gracefully within close_timeout first, then cancels what is left of the run and waits for
// its end. The local `self` keeps the state alive across these awaits.
net::awaitable<void> AgentWSClient::stop() {
  auto self = impl_;
  self->running = false;
  if (auto connection = self->ws) co_await connection->close(1000, async::scaled(self->timings.close_timeout));
  if (auto run = self->task; run && !self->gone) {
    if (!run->done) {
      run->cancel_requested = true;
      run->cancel.emit(net::cancellation_type::terminal);
      if (self->opening) self->opening->abort();
      if (self->ws) self->ws->abort();
      while (!run->done) co_await self->task_ended->wait();
    }
    // A start() during the wait may have stored a newer run, which must stay.
    if (self->task == run) self->task.reset();
  }
  logger().info("WS client stopped for {}", self->component);
}

bool AgentWSClient::connected() const { return impl_->connected(); }

net::awaitable<void> AgentWSClient::send_log(std::string level, std::string message, Json extra) {
  auto self = impl_;
  co_await self->send(build_envelope("log", self->component, self->instance_id, log_data(level, message, extra)));
}

net::awaitable<void> AgentWSClient::send_status(std::string status, std::string task, Json detail) {
  auto self = impl_;
  co_await self->send_status(std::move(status), std::move(task), std::move(detail));
}

net::awaitable<void> AgentWSClient::send_heartbeat() {
  auto self = impl_;
  co_await self->send(build_envelope("heartbeat", self->component, self->instance_id, Json::object()));
}

// Uses a connection of its own on the caller's executor, so it works before start() and leaves the
// running link alone. The close has a limit of 2 seconds on top of `timeout`.
net::awaitable<http::Probe> AgentWSClient::probe(std::chrono::milliseconds timeout) {
  const std::string shown = shown_url(impl_->ws_url);
  try {
    const auto endpoint = parse_ws_url(impl_->ws_url);
    auto connection = Connection::create(co_await net::this_coro::executor, endpoint.secure);
    co_await connection->open(endpoint, timeout);
    co_await connection->close(1000, std::chrono::seconds(2));
    co_return http::Probe::ok(shown + " accepts a connection");
  } catch (const std::exception& e) {
    co_return http::Probe::fail(shown + ": " + redact_url(e.what(), impl_->ws_url),
                                "check WS_URL and AGENT_API_KEY (settings) and that the server is reachable");
  }
}

// Replaces the previous observer, whereas task and instruction callbacks add up and run in order
// of registration.
void AgentWSClient::on_state(StateObserver observer) { impl_->state_observer = std::move(observer); }

Callback AgentWSClient::on_task(Callback callback) {
  impl_->task_callbacks.push_back(callback);
  return callback;
}

Callback AgentWSClient::on_instruction(Callback callback) {
  impl_->instruction_callbacks.push_back(callback);
  return callback;
}

bool AgentWSClient::loop_running_in_this_thread() const {
  auto* loop = impl_->loop.load();
  return loop != nullptr && loop->get_executor().running_in_this_thread();
}

void AgentWSClient::post_log(std::string level, std::string message, Json extra) {
  // Before the first start(), or after the loop is destroyed, there is nowhere to post and the
  // record is dropped.
  if (!impl_->executor) return;
  // Posted rather than spawned here, so that nothing of the send runs inside the logging call. The task
  // holds the client's state only weakly: a record still queued when the client goes away is dropped.
  std::weak_ptr<Impl> weak = impl_;
  net::post(*impl_->executor, [weak, level = std::move(level), message = std::move(message),
                               extra = std::move(extra)]() mutable {
    auto self = weak.lock();
    // Tested again when the posted handler runs, since the client or its loop may have gone
    // meanwhile.
    if (!self || !self->executor) return;
    // Captures nothing and takes everything as parameters: those are kept in the coroutine frame,
    // while captures would die with the lambda object when this handler returns.
    auto task = [](std::shared_ptr<Impl> impl, std::string lvl, std::string msg, Json ext) -> net::awaitable<void> {
      co_await impl->send(build_envelope("log", impl->component, impl->instance_id, log_data(lvl, msg, ext)));
    };
    net::co_spawn(*self->executor, task(self, std::move(level), std::move(message), std::move(extra)),
                  [](std::exception_ptr) {});
  });
}

}  // namespace quorvane::link

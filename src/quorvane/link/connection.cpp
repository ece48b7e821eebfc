/*
 * Carries WebSocket messages over a plain or TLS stream: the base class keeps the queues, timers
 * and state flags, and a derived class does the Beast I/O. open() comes first, then start(), which
 * spawns the reader and the pinger; send() spawns a writer when none is active. Incoming messages
 * pass from the reader through a bounded queue to take_incoming(), and outgoing text passes
 * through the outbox to the writer, which wakes senders by sequence number. The tasks share end_,
 * closing_ and aborted_ without a lock, so all of this must run on one thread, and flags must be
 * tested again after a wait.
 */
#include "quorvane/link/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>
#include <optional>

#include "quorvane/asio/any_stream.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/http/resolve.hpp"
#include "quorvane/http/tls.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::link::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Operations awaited with this return their error code in a tuple instead of throwing it, so a
// failed step is an ordinary branch.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Messages read ahead while a callback runs; beyond this the reader pauses.
constexpr std::size_t max_queued_incoming = 16;

// Low-level diagnostics of the WebSocket layer go to a logger of their own, which is never
// forwarded over the link.
log::Logger& protocol_log() { return log::get("websocket.protocol"); }

// Decides whether an opening failure is reportable. Beast's own WebSocket handshake errors match
// none of these categories and so count as not reportable.
bool is_network_error(const error_code& ec) {
  const auto& cat = ec.category();
  return cat == boost::system::system_category() || cat == boost::system::generic_category() ||
         cat == net::error::get_netdb_category() || cat == net::error::get_addrinfo_category() ||
         cat == net::error::get_misc_category() || cat == net::error::get_ssl_category() ||
         cat == net::ssl::error::get_stream_category() || ec == beast::http::error::end_of_stream ||
         ec == beast::error::timeout;
}

// An exception that escapes the task ends in the completion handler as a debug log entry and does
// not reach the event loop.
void spawn_quietly(const net::any_io_executor& executor, net::awaitable<void> task) {
  net::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) log::get("websocket.client").exception(log::Level::debug, error, "link connection task failed");
  });
}

// Plain and TLS connections share one stream type, so Beast's WebSocket code is compiled once.
class BasicConnection final : public Connection {
 public:
  BasicConnection(const net::any_io_executor& executor, quorvane::asio::AnyStream stream)
      : Connection(executor), resolver_(executor), ws_(std::move(stream)) {}

  net::awaitable<void> open(const WsEndpoint& endpoint, Duration timeout) override {
    // The link stays open for good; what its opening paged in of the TLS libraries need not stay.
    std::optional<http::tls::InUse> tls_in_use;
    // Held only for a TLS stream, and released when this coroutine ends, by return or by throw.
    if (ws_.next_layer().tls()) tls_in_use.emplace();
    // One watchdog bounds the whole opening; when it fires the socket is closed under the operation.
    auto timed_out = std::make_shared<bool>(false);
    net::steady_timer watchdog(executor_);
    watchdog.expires_after(timeout);
    std::weak_ptr<Connection> weak = shared_from_this();
    // The weak pointer keeps a pending timer from prolonging the connection's life. The flag is
    // shared because the handler may still run after this coroutine's frame is gone.
    watchdog.async_wait([weak, timed_out](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        *timed_out = true;
        self->abort();
      }
    });

    std::string failure;
    bool reportable = true;
    auto fail = [&](const error_code& ec, std::string_view step) {
      // The time-out is tested first because the watchdog also sets aborted_; in the other order a
      // time-out would read as an abort. Only the last branch can clear reportable.
      if (*timed_out) {
        failure = fmt::format("timed out during {}", step);
      } else if (aborted_) {
        failure = "connection attempt aborted";
      } else {
        failure = fmt::format("{} failed: {}", step, ec.message());
        reportable = is_network_error(ec);
      }
    };

    // After each step: an abort (stop or the watchdog) ends the opening even when the step succeeded.
    auto proceed = [&] {
      // The code passed here never shows in the text: aborted_ is set, so one of the first two
      // branches of fail applies.
      if (failure.empty() && aborted_) fail(net::error::operation_aborted, "opening");
      return failure.empty();
    };

    // Within the opening's time: a dead name server must not hold the link (or the exit) beyond it.
    auto [rec, results] = co_await resolver_.resolve(endpoint.host, endpoint.port, timeout);
    if (rec == net::error::timed_out) *timed_out = true;  // the resolver's own bound is the opening's
    if (rec) fail(rec, "name resolution");
    if (proceed()) {
      auto& socket = ws_.next_layer().tcp().socket();
      // The condition is asked before each endpoint. Without it, an abort would end only the
      // current attempt, and the next one would open the socket again.
      auto [cec, ep] = co_await net::async_connect(
          socket, results, [this](const error_code&, const tcp::endpoint&) { return !aborted_; }, use_tuple);
      if (cec) fail(cec, "connect");
    }
    if (proceed()) co_await tls_handshake(endpoint, failure, reportable, *timed_out);

    if (proceed()) {
      websocket::response_type response;
      auto [hec] = co_await ws_.async_handshake(response, endpoint.host_field, endpoint.target, use_tuple);
      if (hec) {
        // The server did answer, so its status is the useful part: a 401 reply gives "HTTP 401".
        // Going through fail instead would clear reportable, as this code is not a network error.
        if (hec == websocket::error::upgrade_declined && !*timed_out && !aborted_) {
          failure = fmt::format("server rejected WebSocket connection: HTTP {}", response.result_int());
        } else {
          fail(hec, "opening handshake");
        }
      }
    }
    watchdog.cancel();
    // An abort can still arrive between the end of the last step and this point, so the flag is
    // tested once more before the connection counts as open.
    proceed();
    if (!failure.empty()) {
      close_socket();
      throw OpenError(failure, reportable);
    }
    ws_.read_message_max(kMaxIncomingMessage);
    // Beast calls this during a read, so the reader's loop is what brings pongs to the pinger. A
    // plain this is enough, since the stream is a member; a shared pointer would make a cycle.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::pong) pong_received();
    });
  }

  bool is_open() const override { return ws_.is_open(); }

 protected:
  net::awaitable<ReadResult> do_read(std::string& out) override {
    beast::flat_buffer buffer;
    // Completes with one whole message, however many frames it came in. On an error the output
    // string stays untouched.
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (!ec) out = beast::buffers_to_string(buffer.data());
    co_return ReadResult{ec, ws_.got_text()};
  }

  net::awaitable<error_code> do_write(const std::string& text) override {
    ws_.text(true);
    // The buffer only refers to the text, so the caller must keep the string alive and unchanged
    // until the write ends; writer() holds it in its own frame.
    auto [ec, n] = co_await ws_.async_write(net::buffer(text), use_tuple);
    co_return ec;
  }

  net::awaitable<error_code> do_ping() override {
    auto [ec] = co_await ws_.async_ping({}, use_tuple);
    co_return ec;
  }

  net::awaitable<error_code> do_close(std::uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), use_tuple);
    co_return ec;
  }

  void close_socket() override {
    // During name resolution the socket has nothing pending, so closing it alone would not
    // interrupt an opening at that stage.
    resolver_.cancel();
    error_code ignored;
    ws_.next_layer().tcp().socket().close(ignored);
  }

  std::uint16_t peer_close_code() const override { return static_cast<std::uint16_t>(ws_.reason().code); }

 private:
  // Reports through failure and reportable instead of throwing, and does nothing on a plain
  // stream. timed_out is a reference because the watchdog may set it while the handshake is
  // awaited.
  net::awaitable<void> tls_handshake(const WsEndpoint& endpoint, std::string& failure, bool& reportable,
                                     const bool& timed_out) {
    if (auto* stream = ws_.next_layer().tls()) {
      auto& tls = *stream;
      try {
        http::tls::prepare_client(tls.native_handle(), endpoint.host);
      } catch (const std::exception& e) {
        failure = e.what();
        co_return;
      }
      auto [ec] = co_await tls.async_handshake(net::ssl::stream_base::client, use_tuple);
      if (ec) {
        failure = timed_out ? std::string("timed out during TLS handshake")
                  : aborted_ ? std::string("connection attempt aborted")
                             : "TLS handshake failed: " + http::tls::describe_failure(tls.native_handle(), ec);
        reportable = true;
      }
    }
  }

  http::detail::Resolver resolver_;
  // No permessage-deflate: a stream without its support compiles much less.
  websocket::stream<quorvane::asio::AnyStream, false> ws_;
};


}  // namespace

// The expiry lies at the end of the clock's range, so in practice a wait ends only through the
// cancel in notify().
Signal::Signal(const net::any_io_executor& executor) : timer_(executor, net::steady_timer::time_point::max()) {}

net::awaitable<void> Signal::wait() {
  auto [ec] = co_await timer_.async_wait(use_tuple);
  (void)ec;
}

// The result must be owned by a shared_ptr, because open(), close() and the tasks call
// shared_from_this().
std::shared_ptr<Connection> Connection::create(const net::any_io_executor& executor, bool secure) {
  if (!secure) return std::make_shared<BasicConnection>(executor, quorvane::asio::AnyStream::plain(executor));
  auto context = http::tls::client_context();
  // The stream keeps a reference to the context; the shared context outlives every connection.
  return std::make_shared<BasicConnection>(executor, quorvane::asio::AnyStream::tls(executor, *context));
}

Connection::Connection(const net::any_io_executor& executor)
    : executor_(executor),
      incoming_signal_(executor),
      space_signal_(executor),
      write_timer_(executor),
      ping_timer_(executor),
      pong_timer_(executor) {}

Connection::~Connection() = default;

// Call once, after open() has succeeded: the reader and pinger need an established WebSocket.
void Connection::start(Duration ping_interval, Duration pong_timeout, Duration write_timeout) {
  write_timeout_ = write_timeout;
  spawn_quietly(executor_, reader());
  spawn_quietly(executor_, pinger(ping_interval, pong_timeout));
}

// Requires has_incoming(): front() on an empty deque is undefined. The notify resumes a reader
// that paused on a full queue.
Incoming Connection::take_incoming() {
  Incoming next = std::move(incoming_.front());
  incoming_.pop_front();
  space_signal_.notify();
  return next;
}

net::awaitable<void> Connection::wait_incoming() {
  while (incoming_.empty() && end_ == End::open) co_await incoming_signal_.wait();
}

// Holds a reference to the connection until reading ends. A read error or an abort leads to
// finish(), which tells the consumer and the other tasks.
net::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  for (;;) {
    std::string payload;
    const auto result = co_await do_read(payload);
    if (result.ec) {
      if (result.ec == websocket::error::closed) {
        const auto code = peer_close_code();
        // 1000 (normal closure) and 1001 (going away) are orderly ends; another code, such as
        // 1011, or none counts as an error.
        finish(code == 1000 || code == 1001 ? End::normal : End::closed_with_error);
      } else {
        finish(End::closed_with_error);
      }
      co_return;
    }
    // The message is stored before the size test, so the sixteenth is kept and the reader then
    // waits until a take brings the queue down to 15.
    incoming_.push_back(Incoming{std::move(payload), result.text});
    incoming_signal_.notify();
    while (incoming_.size() >= max_queued_incoming && end_ == End::open && !aborted_) co_await space_signal_.wait();
    if (aborted_) {
      finish(End::closed_with_error);
      co_return;
    }
  }
}

// The first recorded end stands. Cancelling the timers wakes the pinger, which sees end_ and
// leaves; dropping the outbox releases senders whose frames were still queued.
void Connection::finish(End end) {
  if (end_ == End::open) end_ = end;
  ping_timer_.cancel();
  pong_timer_.cancel();
  drop_outbox();
  incoming_signal_.notify();
}

// One round is a sleep, a ping and a wait for the pong. With 30 s and 10 s, a silent peer is given
// up about 40 s after the round began.
net::awaitable<void> Connection::pinger(Duration interval, Duration timeout) {
  auto self = shared_from_this();
  for (;;) {
    if (end_ != End::open || closing_ || aborted_) co_return;
    ping_timer_.expires_after(interval);
    auto [wait_ec] = co_await ping_timer_.async_wait(use_tuple);
    if (end_ != End::open || closing_ || aborted_) co_return;
    if (wait_ec) continue;
    // Cleared before the ping goes out, so a pong that arrives while do_ping() is still awaited
    // counts. Its cancel finds no armed timer, and the wait below then runs its full time, but the
    // flag is set.
    pong_seen_ = false;
    if (const auto ec = co_await do_ping(); ec) co_return;
    if (end_ != End::open || closing_ || aborted_) co_return;
    pong_timer_.expires_after(timeout);
    auto [pong_ec] = co_await pong_timer_.async_wait(use_tuple);
    (void)pong_ec;
    // The wait ends by a pong, by expiry or by a shutdown; the flags tell these apart, not the
    // error code.
    if (end_ != End::open || closing_ || aborted_) co_return;
    if (!pong_seen_) {
      protocol_log().debug("keep-alive pong not received in time; closing the connection");
      abort();
      co_return;
    }
  }
}

void Connection::pong_received() {
  pong_seen_ = true;
  pong_timer_.cancel();
}

// writer_active_ is set before the spawn, so three sends in a row take three sequence numbers but
// start one writer.
net::awaitable<void> Connection::send(std::string text) {
  if (!is_open() || closing_ || aborted_ || end_ != End::open) co_return;
  const auto seq = next_seq_++;
  outbox_.emplace_back(seq, std::move(text));
  if (!writer_active_) {
    writer_active_ = true;
    spawn_quietly(executor_, writer());
  }
  if (settled_seq_ >= seq) co_return;
  Signal settled(executor_);
  waiting_senders_.emplace(seq, &settled);
  // Declared after the signal and so destroyed before it: the map entry is gone before the signal
  // it points to.
  struct Leave {
    std::map<std::uint64_t, Signal*>& waiting;
    std::uint64_t seq;
    ~Leave() { waiting.erase(seq); }  // also when the task is cancelled while it waits
  } leave{waiting_senders_, seq};
  while (settled_seq_ < seq) co_await settled.wait();
}

// The map is ordered by sequence number, so the loop can stop at the first later one: with 4, 5
// and 7 waiting, settling 5 wakes 4 and 5. notify() does not resume a sender inline, so no sender
// changes the map during the loop.
void Connection::settle(std::uint64_t seq) {
  settled_seq_ = seq;
  for (auto it = waiting_senders_.begin(); it != waiting_senders_.end() && it->first <= seq;) {
    it->second->notify();
    it = waiting_senders_.erase(it);
  }
}

// Beast allows one write at a time, hence a single task that ends when the outbox is empty and is
// spawned again by a later send().
net::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  while (!outbox_.empty() && !closing_ && !aborted_ && end_ == End::open) {
    auto [seq, text] = std::move(outbox_.front());
    outbox_.pop_front();
    // A peer that stops reading would hold this write, and every sender awaiting it, for good.
    write_timer_.expires_after(write_timeout_);
    std::weak_ptr<Connection> weak = self;
    // On expiry the abort closes the socket, the pending write ends with an error, and the loop
    // breaks.
    write_timer_.async_wait([weak](error_code wait_ec) {
      if (wait_ec) return;
      if (auto conn = weak.lock()) {
        protocol_log().debug("frame not written in time; closing the connection");
        conn->abort();
      }
    });
    const auto ec = co_await do_write(text);
    write_timer_.cancel();
    // A failed write settles too, since the sender waits for written or dropped, not for success.
    settle(seq);
    if (ec) break;
  }
  // Must come before drop_outbox(), which settles nothing while a writer is active. No await
  // separates it from the loop's last test, so no frame can be queued in between and left behind.
  writer_active_ = false;
  drop_outbox();
}

// With frame 7 being written and 8 and 9 queued, this only clears the queue; the writer settles 7,
// then its own call here settles up to 9.
void Connection::drop_outbox() {
  outbox_.clear();
  // Frames already handed to the writer settle when their write ends.
  if (!writer_active_) settle(next_seq_ - 1);
}

net::awaitable<void> Connection::close(std::uint16_t code, Duration timeout) {
  if (closing_ || aborted_ || end_ != End::open) co_return;
  // Set before the first await, so new sends are dropped, the writer stops after its current
  // frame, and a second close() returns at once.
  closing_ = true;
  auto self = shared_from_this();
  drop_outbox();
  net::steady_timer watchdog(executor_);
  watchdog.expires_after(timeout);
  std::weak_ptr<Connection> weak = self;
  watchdog.async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->abort();
  });
  const auto ec = co_await do_close(code);
  (void)ec;
  watchdog.cancel();
}

void Connection::abort() {
  // Set before the wake-ups so that the woken tasks see it. end_ is left alone here; the reader
  // records it through finish() once its read fails or its pause ends.
  aborted_ = true;
  close_socket();
  write_timer_.cancel();
  ping_timer_.cancel();
  pong_timer_.cancel();
  space_signal_.notify();
  incoming_signal_.notify();
}

}  // namespace quorvane::link::detail

// One WebSocket connection of the agent link (ws or wss), internal to the link client. It owns three
// small tasks while it is open: a reader that keeps reading (so pings are answered and pongs seen
// even while a callback runs) into a short queue, a writer that sends queued frames one whole frame at
// a time, and our own keep-alive pinger (Beast's idle time-out is unreliable together with pings).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quorvane/link/ws_url.hpp"

namespace quorvane::link::detail {

using Duration = std::chrono::steady_clock::duration;

// Opening failed. `reportable` marks the failures that the client logs as "connect failed": network and
// operating-system errors (time-out included) and a refused opening handshake.
class OpenError : public std::runtime_error {
 public:
  OpenError(const std::string& what, bool reportable) : std::runtime_error(what), reportable_(reportable) {}
  bool reportable() const { return reportable_; }

 private:
  bool reportable_;
};

// A wake-up for coroutines on one thread: notify() releases every current waiter. Waiters re-check
// their condition in a loop, so a notify with nobody waiting is harmless.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor);
  void notify() { timer_.cancel(); }
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
};

// The largest incoming message accepted; a larger one loses the connection (close code 1009).
inline constexpr std::size_t kMaxIncomingMessage = 1024 * 1024;

struct Incoming {
  std::string payload;
  bool text = true;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class End { open, normal, closed_with_error };

  struct Timings {
    Duration ping_interval;
    Duration pong_timeout;
    Duration open_timeout;
  };

  static std::shared_ptr<Connection> create(const boost::asio::any_io_executor& executor, bool secure);
  virtual ~Connection();

  // Resolves, connects, (TLS) and performs the opening handshake; throws OpenError.
  virtual boost::asio::awaitable<void> open(const WsEndpoint& endpoint, Duration timeout) = 0;
  // Open state of the WebSocket: false while opening, closing or closed.
  virtual bool is_open() const = 0;

  // Starts the reader and the keep-alive pinger. A frame not written within `write_timeout` (a peer
  // that stopped reading) loses the connection.
  void start(Duration ping_interval, Duration pong_timeout, Duration write_timeout);

  // Queues one text frame and waits until it is written or dropped; never throws for I/O errors.
  boost::asio::awaitable<void> send(std::string text);

  // Closing handshake with `code`, bounded by `timeout` (then the socket is closed); errors ignored.
  boost::asio::awaitable<void> close(std::uint16_t code, Duration timeout);

  // Closes the socket at once; every pending operation ends with an error.
  void abort();

  // Messages read and not yet taken, and how reading ended (End::open while it goes on).
  bool has_incoming() const { return !incoming_.empty(); }
  Incoming take_incoming();
  End end() const { return end_; }
  // Waits until a message is queued or reading has ended.
  boost::asio::awaitable<void> wait_incoming();

 protected:
  explicit Connection(const boost::asio::any_io_executor& executor);

  struct ReadResult {
    boost::system::error_code ec;
    bool text = true;
  };
  virtual boost::asio::awaitable<ReadResult> do_read(std::string& out) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> do_write(const std::string& text) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> do_ping() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> do_close(std::uint16_t code) = 0;
  virtual void close_socket() = 0;
  // The close code the peer sent, 0 when none.
  virtual std::uint16_t peer_close_code() const = 0;

  // For the concrete stream's control callback.
  void pong_received();

  boost::asio::any_io_executor executor_;
  bool aborted_ = false;

 private:
  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> pinger(Duration interval, Duration timeout);
  void finish(End end);
  void drop_outbox();

  std::deque<Incoming> incoming_;
  Signal incoming_signal_;
  Signal space_signal_;
  End end_ = End::open;

  std::deque<std::pair<std::uint64_t, std::string>> outbox_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t settled_seq_ = 0;  // every frame up to this one is written or dropped
  bool writer_active_ = false;
  bool closing_ = false;
  // Each sender waits on a signal of its own, woken once when its frame settles: a burst of n frames
  // costs n wake-ups, not n squared.
  std::map<std::uint64_t, Signal*> waiting_senders_;
  void settle(std::uint64_t seq);

  Duration write_timeout_ = std::chrono::seconds(10);
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer pong_timer_;
  bool pong_seen_ = false;
};

}  // namespace quorvane::link::detail

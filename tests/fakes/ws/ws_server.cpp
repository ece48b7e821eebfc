#include "fakes/ws/ws_server.hpp"

#include <deque>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quorvane/asio/any_stream.hpp"

namespace quorvane::fakes {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// Makes co_await return the error code in a tuple instead of throwing it, so a broken connection
// is an ordinary branch.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// The trailing slash is required: "/ws/agent" alone does not match and gets a 404.
constexpr std::string_view agent_prefix = "/ws/agent/";

// Lets State address its sessions before Session is defined, since Session's own code needs the
// complete State.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void send(std::string payload, bool binary) = 0;
  virtual void close(std::uint16_t code) = 0;
  virtual void drop() = 0;
  virtual void stop_reading() = 0;
};

}  // namespace

struct WsServer::State : std::enable_shared_from_this<WsServer::State> {
  State(const net::any_io_executor& executor, std::shared_ptr<net::ssl::context> context)
      : ex(executor), tls(std::move(context)), acceptor(executor) {}

  net::any_io_executor ex;
  std::shared_ptr<net::ssl::context> tls;
  tcp::acceptor acceptor;
  unsigned short port = 0;

  mutable std::mutex mutex;
  std::condition_variable cv;
  WsBehaviour behaviour;
  // Counts every accepted socket, including those whose upgrade is later refused or stalled;
  // `connections` counts completed upgrades only.
  std::size_t tcp_accepts = 0;
  std::size_t connections = 0;
  std::size_t open = 0;
  std::vector<WsHandshake> handshakes;
  std::vector<WsReceived> received;
  std::size_t pings = 0;
  std::vector<std::uint16_t> close_codes;

  // Loop thread only.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  // Timers living in the frames of suspended wait_until() calls; each is listed only while it is
  // being waited on.
  std::set<net::steady_timer*> waiters;
  bool stopped = false;

  std::uint64_t generation = 0;  // under `mutex`: counts changes, so blocking waiters miss none

  // Call on the loop thread, because of `waiters`, and without holding `mutex`, which is locked
  // here. Cancelling a timer makes its wait_until() check the condition again.
  void changed() {
    {
      std::lock_guard lock(mutex);
      ++generation;
    }
    cv.notify_all();
    for (auto* timer : waiters) timer->cancel();
  }

  // Sessions that have finished are skipped: the list holds weak pointers and keeps none alive.
  // The locked pointer keeps a session alive while `f` runs on it.
  template <class F>
  void for_each_session(F f) {
    for (auto& weak : sessions)
      if (auto s = weak.lock()) f(*s);
  }

  net::awaitable<void> accept_loop();
};

namespace {

// Plain and TLS sessions share one stream type, so Beast's WebSocket code is compiled once.
class Session final : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  // hold_ is set to a time that never comes, so only a cancel ends a wait on it.
  Session(std::shared_ptr<WsServer::State> state, quorvane::asio::AnyStream stream)
      : state_(std::move(state)), ws_(std::move(stream)), hold_(state_->ex, net::steady_timer::time_point::max()) {}

  // Takes the connection from handshake to end. `self` keeps the session alive for as long as this
  // coroutine runs, since State does not own it.
  net::awaitable<void> run(WsBehaviour behaviour) {
    auto self = this->shared_from_this();
    // tls() yields null on a plain stream, which goes straight to the request.
    if (auto* tls = ws_.next_layer().tls()) {
      auto [ec] = co_await tls->async_handshake(net::ssl::stream_base::server, use_tuple);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read as plain HTTP first, so that its target can be examined and refused
    // before the WebSocket layer answers.
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, use_tuple);
    if (rec) co_return;

    // The client has sent its upgrade request and gets no answer until drop() cancels the hold.
    if (behaviour.stall_upgrade) {
      co_await hold();
      co_return;
    }
    const std::string target(request.target());
    // Zero means accept. A scripted status wins over the 404 for a wrong path, and the key is
    // compared only when neither applies.
    unsigned refuse = behaviour.reject_status;
    WsHandshake handshake{target, {}, {}, false};
    if (target.rfind(agent_prefix, 0) != 0) {
      refuse = refuse ? refuse : 404;
    } else {
      const auto rest = std::string_view(target).substr(agent_prefix.size());
      const auto q = rest.find('?');
      handshake.instance_id = std::string(rest.substr(0, q));
      if (q != std::string_view::npos) {
        const auto query = rest.substr(q + 1);
        // Walks the '&'-separated pairs; the first "key=" counts and its value stays
        // percent-encoded. For "/ws/agent/a1?x=2&key=k" the id is "a1" and the query has 9
        // characters: the pairs are 0-3 and 4-9, then start becomes 10 and the loop ends.
        for (std::size_t start = 0; start <= query.size();) {
          const auto end = std::min(query.find('&', start), query.size());
          const auto pair = query.substr(start, end - start);
          if (pair.rfind("key=", 0) == 0 && !handshake.has_key) {
            handshake.key = std::string(pair.substr(4));
            handshake.has_key = true;
          }
          start = end + 1;
        }
      }
      if (!refuse && behaviour.expected_key && (!handshake.has_key || handshake.key != *behaviour.expected_key))
        refuse = 403;
    }
    if (refuse) {
      http::response<http::string_body> response{static_cast<http::status>(refuse), request.version()};
      response.body() = "refused";
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(ws_.next_layer(), response, use_tuple);
      shutdown_socket();
      co_return;
    }

    // Beast calls this from within a read, so pings are noticed and answered only while a read is
    // pending. The lock is released before changed(), which takes the same mutex.
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard lock(state_->mutex);
        ++state_->pings;
      }
      state_->changed();
    });
    // Answers with the request already read; a plain async_accept would wait for a second one.
    auto [aec] = co_await ws_.async_accept(request, use_tuple);
    if (aec) co_return;
    // Frames queued while the upgrade answer was being written go out now, one writer at a time.
    accepted_ = true;
    if (!outbox_.empty() && !writing_) {
      writing_ = true;
      net::co_spawn(state_->ex, writer(this->shared_from_this()), net::detached);
    }
    {
      std::lock_guard lock(state_->mutex);
      state_->handshakes.push_back(handshake);
      // Numbers start at 1, in order of completed upgrades. Zero stays free to mean "not upgraded"
      // here and "all connections" in texts().
      index_ = ++state_->connections;
      ++state_->open;
    }
    state_->changed();

    // The greeting and the close share the queue, so the close frame leaves after the last
    // greeting text.
    for (const auto& text : behaviour.greeting) send(text, false);
    if (behaviour.close_after_greeting) close(*behaviour.close_after_greeting);

    bool peer_gone = false;
    // Once read_limit messages have been taken, reading stops although the connection stays up, so
    // the client sees a peer that has gone quiet.
    for (std::size_t count = 0; count < behaviour.read_limit && !stop_reading_; ++count) {
      beast::flat_buffer frame;
      auto [ec, size] = co_await ws_.async_read(frame, use_tuple);
      if (ec) {
        // A read that stop_reading() cancelled also ends in an error, but there the peer is still
        // connected and the session must go on to hold.
        peer_gone = !stop_reading_;
        // Only a closing handshake leaves a code; a connection that is simply cut records none.
        // Waiters learn of it through end().
        if (ec == websocket::error::closed) {
          std::lock_guard lock(state_->mutex);
          state_->close_codes.push_back(static_cast<std::uint16_t>(ws_.reason().code));
        }
        break;
      }
      {
        std::lock_guard lock(state_->mutex);
        state_->received.push_back(WsReceived{index_, beast::buffers_to_string(frame.data()), ws_.got_text()});
      }
      state_->changed();
    }
    // A peer that no longer reads keeps its socket open until it is dropped.
    if (!peer_gone && !ended_) co_await hold();
    end();
  }

  void send(std::string payload, bool binary) override { push(Out{Out::frame, std::move(payload), binary, 0}); }
  void close(std::uint16_t code) override { push(Out{Out::close, {}, false, code}); }

  // Cuts the connection without a close frame. The pending read then fails and run() finishes; its
  // own call to end() does nothing by then.
  void drop() override {
    shutdown_socket();
    end();
  }

  void stop_reading() override {
    stop_reading_ = true;
    // Ends the pending read without touching the connection; nothing reads (or answers pings) any more.
    error_code ignored;
    ws_.next_layer().tcp().socket().cancel(ignored);
  }

 private:
  struct Out {
    enum Kind { frame, close } kind;
    std::string payload;
    bool binary;
    std::uint16_t code;
  };

  // Parks the session until end() cancels the timer. A cancel reaches only a wait already begun,
  // which is why run() tests ended_ first.
  net::awaitable<void> hold() {
    auto [ec] = co_await hold_.async_wait(use_tuple);
    (void)ec;
  }

  // May be called from both drop() and run(); the flag makes sure `open` goes down once.
  void end() {
    if (ended_) return;
    ended_ = true;
    hold_.cancel();
    // A session that never completed its upgrade was not counted as open, so there is nothing to
    // take back.
    if (index_ != 0) {
      {
        std::lock_guard lock(state_->mutex);
        --state_->open;
      }
      state_->changed();
    }
  }

  void shutdown_socket() {
    error_code ignored;
    ws_.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().tcp().socket().close(ignored);
  }

  // Beast allows one write at a time, so a running writer picks up the new entry itself. Before
  // the upgrade is complete, entries just wait in the queue.
  void push(Out out) {
    outbox_.push_back(std::move(out));
    if (writing_ || !accepted_) return;
    // Set before the spawn, so that no later push can start a second writer.
    writing_ = true;
    net::co_spawn(state_->ex, writer(this->shared_from_this()), net::detached);
  }

  // `self` keeps the session alive while the detached coroutine writes, even if run() has
  // finished.
  net::awaitable<void> writer([[maybe_unused]] std::shared_ptr<Session> self) {
    while (!outbox_.empty()) {
      // Moved out first: the buffer must stay valid during the write, while push() may change the
      // queue.
      Out out = std::move(outbox_.front());
      outbox_.pop_front();
      if (out.kind == Out::frame) {
        ws_.binary(out.binary);
        auto [ec, n] = co_await ws_.async_write(net::buffer(out.payload), use_tuple);
        if (ec) break;
      } else {
        auto [ec] = co_await ws_.async_close(websocket::close_reason(out.code), use_tuple);
        (void)ec;
        break;
      }
    }
    // Whatever is queued behind a close or a failed write is discarded: after "a", close, "b", the
    // "b" is not sent.
    outbox_.clear();
    writing_ = false;
  }

  std::shared_ptr<WsServer::State> state_;
  websocket::stream<quorvane::asio::AnyStream, false> ws_;  // no permessage-deflate, like the agent's link
  net::steady_timer hold_;
  std::deque<Out> outbox_;
  bool writing_ = false;
  bool accepted_ = false;  // the upgrade answer is written: frames may follow
  bool stop_reading_ = false;
  bool ended_ = false;
  std::size_t index_ = 0;
};

}  // namespace

// `self` keeps State alive while an accept is pending, even after the WsServer is gone.
net::awaitable<void> WsServer::State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    // `stopped` catches an accept that had succeeded just before the destructor closed the
    // acceptor.
    if (ec || stopped) co_return;
    WsBehaviour current;
    {
      std::lock_guard lock(mutex);
      ++tcp_accepts;
      // The copy fixes the behaviour for this connection; a later set_behaviour() affects only
      // connections accepted after it.
      current = behaviour;
    }
    changed();
    auto stream = tls ? quorvane::asio::AnyStream::tls(std::move(socket), *tls)
                      : quorvane::asio::AnyStream::plain(std::move(socket));
    auto session = std::make_shared<Session>(self, std::move(stream));
    sessions.push_back(session);
    net::co_spawn(ex, session->run(std::move(current)), net::detached);
  }
}

WsServer::WsServer(const net::any_io_executor& executor, std::shared_ptr<net::ssl::context> tls)
    : state_(std::make_shared<State>(executor, std::move(tls))) {
  // Port 0 lets the system choose a free port, which is read back once the socket is bound.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The socket is listening already, so clients may connect before the loop runs; they wait in the
  // backlog.
  net::co_spawn(executor, state_->accept_loop(), net::detached);
}

WsServer::~WsServer() {
  // Called on the loop's thread or while the loop does not run.
  state_->stopped = true;
  error_code ignored;
  state_->acceptor.close(ignored);
  state_->for_each_session([](SessionBase& s) { s.drop(); });
}

// Needs no lock: the port is written in the constructor and not changed afterwards.
unsigned short WsServer::port() const { return state_->port; }

// Has no trailing slash; the client adds "/" and its instance id to match agent_prefix.
std::string WsServer::base_url() const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(state_->port) + "/ws/agent";
}

void WsServer::set_behaviour(WsBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->behaviour = std::move(behaviour);
}

std::size_t WsServer::tcp_accepts() const {
  std::lock_guard lock(state_->mutex);
  return state_->tcp_accepts;
}

std::size_t WsServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

std::size_t WsServer::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

// Like the other getters, returns a copy made under the lock, so the caller can go through it
// while the loop adds more.
std::vector<WsHandshake> WsServer::handshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->handshakes;
}

std::vector<WsReceived> WsServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::size_t WsServer::pings() const {
  std::lock_guard lock(state_->mutex);
  return state_->pings;
}

std::vector<std::uint16_t> WsServer::close_codes() const {
  std::lock_guard lock(state_->mutex);
  return state_->close_codes;
}

// Connection 0 selects all. Despite the name, binary messages are included too.
std::vector<std::string> WsServer::texts(std::size_t connection) const {
  std::vector<std::string> out;
  for (const auto& r : received())
    if (connection == 0 || r.connection == connection) out.push_back(r.payload);
  return out;
}

// May be called from any thread: the work is posted to the loop, and holding State rather than
// `this` lets it run after the server is destroyed. It reaches the sessions alive at that time,
// including those still in their handshake, which queue it.
void WsServer::send(std::string payload, bool binary) {
  net::post(state_->ex, [state = state_, payload = std::move(payload), binary] {
    state->for_each_session([&](SessionBase& s) { s.send(payload, binary); });
  });
}

void WsServer::close(std::uint16_t code) {
  net::post(state_->ex, [state = state_, code] { state->for_each_session([&](SessionBase& s) { s.close(code); }); });
}

void WsServer::drop() {
  net::post(state_->ex, [state = state_] { state->for_each_session([](SessionBase& s) { s.drop(); }); });
}

// The sockets stay open, so the client has to detect the silence by its own timeout.
void WsServer::stop_answering_pings() {
  net::post(state_->ex, [state = state_] { state->for_each_session([](SessionBase& s) { s.stop_reading(); }); });
}

// Must run on the loop thread. Nothing suspends between the check and the registration of the
// timer, so no change can slip in between.
net::awaitable<bool> WsServer::wait_until(std::function<bool()> condition, std::chrono::milliseconds timeout) {
  auto state = state_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  net::steady_timer timer(state->ex);
  for (;;) {
    if (condition()) co_return true;
    timer.expires_at(deadline);
    state->waiters.insert(&timer);
    auto [ec] = co_await timer.async_wait(use_tuple);
    state->waiters.erase(&timer);
    // No error means the deadline passed, and the condition gets one last check. A cancelled wait
    // means something changed, so the loop goes round again with the same deadline.
    if (!ec) co_return condition();
  }
}

// For threads other than the loop's, which would otherwise block the very work it waits for.
bool WsServer::wait_until_blocking(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // The counter is read before the condition is checked. A change made during the check then
    // differs from `seen`, and the wait returns at once.
    const auto seen = state_->generation;
    // The condition usually calls getters that lock this mutex, so it must be free here.
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (!state_->cv.wait_until(lock, deadline, [&] { return state_->generation != seen; })) {
      lock.unlock();
      return condition();
    }
  }
}

WsServerThread::WsServerThread(std::shared_ptr<net::ssl::context> tls)
    : server_(std::make_unique<WsServer>(io_.get_executor(), std::move(tls))) {
  // Starts after the server is built, so the loop already has the accept to wait for; without
  // work, run() would return immediately.
  thread_ = std::thread([this] { io_.run(); });
}

WsServerThread::~WsServerThread() {
  // The order matters: the server's destructor touches loop-only state, so the loop must be
  // stopped and its thread joined first.
  io_.stop();
  thread_.join();
  server_.reset();
}

}  // namespace quorvane::fakes

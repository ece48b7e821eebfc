/*
 * Serves HTTP on a loopback port from one background thread and records the envelopes it receives.
 * The accept loop starts a coroutine for each connection; that session reads requests, decodes the
 * bodies and stores the results under a mutex, then wakes waiting tests. The query methods for
 * recorded data run on the test's thread, take the same mutex and return copies.
 */
#include "fake_sentry.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quorvane::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Walks the body with pos at the start of the next unread part. In "{}\n{"length":2}\n[]\n" the
// envelope header ends at 2, the item header spans 3 to 14, its payload starts at 16, and pos ends
// at 19, the body's size.
ReceivedEnvelope decode_envelope(const std::string& body) {
  ReceivedEnvelope env;
  std::size_t pos = body.find('\n');
  if (pos == std::string::npos) throw std::runtime_error("envelope without header line");
  env.header = Json::parse(body.substr(0, pos));
  ++pos;
  while (pos < body.size()) {
    const auto eol = body.find('\n', pos);
    if (eol == std::string::npos) throw std::runtime_error("item header without newline");
    EnvelopeItem item;
    item.header = Json::parse(body.substr(pos, eol - pos));
    pos = eol + 1;
    std::string payload;
    if (item.header.contains("length")) {
      const auto length = item.header["length"].get<std::size_t>();
      if (pos + length > body.size()) throw std::runtime_error("item shorter than its length");
      payload = body.substr(pos, length);
      pos += length;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      // Without a length the payload runs to the next line feed or, failing that, to the end of
      // the body.
      const auto end = body.find('\n', pos);
      payload = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? body.size() : end + 1;
    }
    item.payload = Json::parse(payload);
    env.items.push_back(std::move(item));
  }
  return env;
}

struct FakeSentry::Impl {
  Mode mode;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedEnvelope> received;
  std::size_t requests = 0;
  // Declared after io, so the streams are destroyed before the context they use.
  std::vector<std::shared_ptr<beast::tcp_stream>> held;  // hanging connections, kept open

  net::awaitable<void> session(tcp::socket socket) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // Lives across requests, as a read may take in bytes of the next one on a kept-alive
    // connection.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, read] = co_await bhttp::async_read(*stream, buffer, req, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      ReceivedEnvelope env;
      bool decoded = true;
      try {
        env = decode_envelope(req.body());
      } catch (const std::exception&) {
        // A malformed body is still counted, but it is not stored and gets a 400 when answered.
        decoded = false;
      }
      env.body = req.body();
      env.target = std::string(req.target());
      env.auth = std::string(req["X-Sentry-Auth"]);
      env.content_type = std::string(req[bhttp::field::content_type]);
      bool hold = false;
      {
        std::lock_guard lock(mutex);
        ++requests;
        if (decoded) received.push_back(std::move(env));
        hold = mode == Mode::hang || (mode == Mode::hang_first && requests == 1);
        // The shared pointer keeps the socket open after the coroutine returns; without it the
        // client would see a close instead of silence.
        if (hold) held.push_back(stream);
      }
      changed.notify_all();
      if (hold) co_return;

      bhttp::response<bhttp::string_body> res{decoded ? bhttp::status::ok : bhttp::status::bad_request,
                                              req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.body() = "{}";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, written] = co_await bhttp::async_write(*stream, res, net::as_tuple(net::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(io, session(std::move(socket)), net::detached);
    }
  }
};

// Port 0 lets the kernel choose. The socket listens before the constructor returns, so a client
// can connect at once, and the accept loop is queued before run(), which would return immediately
// with no work.
FakeSentry::FakeSentry(Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping the context makes run() return even with sessions still waiting, so the join ends.
FakeSentry::~FakeSentry() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeSentry::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeSentry::dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port()) + "/" + project;
}

std::vector<ReceivedEnvelope> FakeSentry::envelopes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::vector<Json> FakeSentry::items(const std::string& type) const {
  std::vector<Json> out;
  for (const auto& env : envelopes())
    for (const auto& item : env.items)
      if (item.header.value("type", "") == type) out.push_back(item.payload);
  return out;
}

std::size_t FakeSentry::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// The predicate is tested before waiting, so requests already read count. Decoded envelopes are
// stored under the same lock as the count, so they are visible once this returns true.
bool FakeSentry::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests >= n; });
}

// In hang_first mode the next request after this counts as the first again and is held; streams
// already held stay open.
void FakeSentry::clear() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
  impl_->requests = 0;
}

}  // namespace quorvane::testing

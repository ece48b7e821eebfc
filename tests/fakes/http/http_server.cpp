/*
 * Runs a scriptable HTTP or HTTPS server on the loopback address for tests. An accept loop spawns
 * one coroutine per connection, which reads requests in turn, logs each one, awaits the test's
 * handler and writes its reply, either framed by Beast or as raw bytes. The coroutines are
 * detached and share ownership of the state, so they can outlast the server object; a mutex guards
 * the request log, connection count and session list. The background variant runs the same server
 * on its own thread, and must stop and join that thread before it closes any socket.
 */
#include "fakes/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "quorvane/asio/any_stream.hpp"

namespace quorvane::fakes {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so a peer that disconnects
// is an ordinary end of the loops below.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Texts of different length compare unequal. The casts are needed because tolower is undefined for
// negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Decodes form style: "a%20b+c" becomes "a b c". An escape without two hex digits, such as "%4" at
// the end or "%zz", is copied unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads and discards until the peer goes away or the server closes the socket.
template <class Stream>
net::awaitable<void> drain(Stream& stream) {
  char scratch[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(scratch), use_tuple);
    (void)n;
    if (ec) co_return;
  }
}

}  // namespace

// Returns the first match, ignoring case. A header that is present but empty gives an empty
// string, not nullopt.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. "a=1&&b&c=x=y" gives
// a=1, b with an empty value, and c="x=y"; order and duplicates are kept.
Fields HttpRequest::params() const {
  Fields out;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
  }
  return out;
}

Json HttpRequest::json() const {
  return json::parse(body);
}

HttpResponse HttpResponse::json(unsigned status, const Json& body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = json::dump_compact(body);
  return response;
}

HttpResponse HttpResponse::text(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// Plain and TLS sessions share one stream type, so Beast's HTTP code is compiled once.
struct Session {
  Session(tcp::socket socket, ssl::context* context)
      : io(context ? quorvane::asio::AnyStream::tls(std::move(socket), *context)
                   : quorvane::asio::AnyStream::plain(std::move(socket))) {}
  beast::tcp_stream& stream() { return io.tcp(); }
  // Errors are ignored because the peer may have gone already, and because a session can be closed
  // twice, by serve_on and again by serve.
  void close() {
    beast::error_code ec;
    stream().socket().shutdown(tcp::socket::shutdown_both, ec);
    stream().socket().close(ec);
  }
  quorvane::asio::AnyStream io;
  // Must live as long as the connection: a read may take in the start of the next request, which
  // the next parser needs.
  beast::flat_buffer buffer;
};

struct HttpServer::State {
  State(net::io_context& io_context, Handler h, HttpServerOptions o)
      : io(io_context), handler(std::move(h)), options(std::move(o)), acceptor(io_context) {}

  net::io_context& io;
  Handler handler;
  HttpServerOptions options;
  // Null for a plain server, which is how Session picks its stream type.
  std::unique_ptr<ssl::context> tls_context;
  tcp::acceptor acceptor;
  unsigned short port = 0;

  // Guards the members below it. The port needs no lock, as it is set before the accept loop is
  // started.
  mutable std::mutex mutex;
  std::vector<HttpRequest> requests;
  std::size_t connections = 0;
  // Weak, so the list does not keep finished connections alive.
  std::vector<std::weak_ptr<Session>> sessions;
  bool stopped = false;
};

namespace {

using State = HttpServer::State;

net::awaitable<void> serve_on(std::shared_ptr<State> state, Session& session) {
  auto& stream = session.io;
  for (;;) {
    // A parser handles one message only, so each request gets a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    // Raises Beast's default request limit of 1 MB to 64 MiB. A larger body ends the connection
    // without a reply.
    parser.body_limit(64u * 1024u * 1024u);
    auto [rec, n] = co_await bhttp::async_read(stream, session.buffer, parser, use_tuple);
    (void)n;
    if (rec) co_return;
    auto& message = parser.get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto mark = request.target.find('?');
    request.path = request.target.substr(0, mark);
    if (mark != std::string::npos) request.query = request.target.substr(mark + 1);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    const bool keep_alive = message.keep_alive();
    {
      // Logged before the handler runs, so a test sees the request even if the handler throws or
      // the reply stalls. The lock ends with this block and is never held across a co_await.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
    }

    HttpResponse reply;
    bool handler_failed = false;
    try {
      reply = co_await state->handler(request);
    } catch (const std::exception&) {
      handler_failed = true;
    }
    if (handler_failed) reply = HttpResponse::text(500, "the test handler failed");

    bool close = !keep_alive;
    // Raw bytes go out exactly as given, with no status line or length added, so a handler can
    // send a malformed or cut-off reply.
    if (reply.raw) {
      auto [wec, written] = co_await net::async_write(stream, net::buffer(*reply.raw), use_tuple);
      (void)written;
      if (wec) co_return;
    } else {
      bhttp::response<bhttp::string_body> response;
      response.version(11);
      response.result(reply.status);
      // insert keeps repeated names as separate fields, where set would leave only the last one.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = reply.body;
      response.prepare_payload();
      response.keep_alive(keep_alive && !response.count(bhttp::field::connection));
      // A handler that answers "Connection: close" also gets the socket closed after the write,
      // even if the client asked to keep it.
      if (auto found = response.find(bhttp::field::connection); found != response.end()) {
        close = close || iequals(found->value(), "close");
      }
      auto [wec, written] = co_await bhttp::async_write(stream, response, use_tuple);
      (void)written;
      if (wec) co_return;
    }
    // Tested before the close flags, so a stalled reply holds the connection open until the client
    // leaves or the server stops.
    if (reply.stall) {
      co_await drain(stream);
      co_return;
    }
    if (close || reply.close_after) {
      session.close();
      co_return;
    }
  }
}

// Holds the session by shared pointer, which keeps the reference passed to serve_on valid for the
// whole connection.
net::awaitable<void> serve(std::shared_ptr<State> state, std::shared_ptr<Session> session) {
  // Comes before the handshake, so a TLS client gets no answer at all, not even a certificate.
  if (state->options.never_answer) {
    co_await drain(session->stream().socket());
    co_return;
  }
  if (auto* tls = session->io.tls()) {
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) {
      session->close();
      co_return;
    }
  }
  co_await serve_on(state, *session);
  session->close();
}

net::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use_tuple);
    if (ec) co_return;
    auto session = std::make_shared<Session>(std::move(socket), state->tls_context.get());
    {
      std::lock_guard lock(state->mutex);
      // Checked under the same lock that adds the session: a connection accepted during stop() is
      // either in the list that stop() closes or dropped here.
      if (state->stopped) co_return;
      ++state->connections;
      std::erase_if(state->sessions, [](const auto& weak) { return weak.expired(); });
      state->sessions.push_back(session);
    }
    net::co_spawn(state->io, serve(state, session), net::detached);
  }
}

}  // namespace

HttpServer::HttpServer(net::io_context& io, Handler handler, HttpServerOptions options)
    : state_(std::make_shared<State>(io, std::move(handler), std::move(options))) {
  if (state_->options.tls) {
    state_->tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls_context->use_certificate_chain(net::buffer(state_->options.tls->cert_pem));
    state_->tls_context->use_private_key(net::buffer(state_->options.tls->key_pem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, so it can be read only after bind. Listening starts
  // before the constructor returns, so clients can connect at once and wait for the accept loop.
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  net::co_spawn(io, accept_loop(state_), net::detached);
}

HttpServer::~HttpServer() {
  stop();
}

std::string HttpServer::url() const {
  return std::string(state_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

unsigned short HttpServer::port() const {
  return state_->port;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// A second call does nothing. Sockets are not meant for use from two threads at once, so call this
// on the thread that runs the io_context, or when none runs it.
void HttpServer::stop() {
  // Strong references keep each session alive between leaving the lock and closing it.
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    for (const auto& weak : state_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  beast::error_code ec;
  state_->acceptor.close(ec);
  for (const auto& session : open) session->close();
}

struct BackgroundHttpServer::Impl {
  net::io_context io;
  std::unique_ptr<HttpServer> server;
  std::thread thread;
};

// The server is listening before the thread starts, so url() and port() are valid as soon as this
// returns. Handlers run on the new thread, so data they share with the test needs its own locking.
BackgroundHttpServer::BackgroundHttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<HttpServer>(impl_->io, std::move(handler), std::move(options));
  impl_->thread = std::thread([this] {
    auto guard = net::make_work_guard(impl_->io);
    impl_->io.run();
  });
}

BackgroundHttpServer::~BackgroundHttpServer() {
  // Only after the join is this thread alone with the sockets, which the server's destructor then
  // closes.
  impl_->io.stop();
  impl_->thread.join();
  impl_->server.reset();
}

std::string BackgroundHttpServer::url() const {
  return impl_->server->url();
}
unsigned short BackgroundHttpServer::port() const {
  return impl_->server->port();
}
std::vector<HttpRequest> BackgroundHttpServer::requests() const {
  return impl_->server->requests();
}
std::size_t BackgroundHttpServer::connections() const {
  return impl_->server->connections();
}

}  // namespace quorvane::fakes

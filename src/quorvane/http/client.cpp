/*
 * Turns a Request into a checked target and a Beast message, sends it over a plain or TLS
 * connection and returns the reply, or throws an error typed by the step that failed. Both fetch
 * and Pool::request prepare the target, message and time limits first, then open a connection and
 * run one exchange on it. A connection must be opened before it can exchange anything. The pool
 * holds idle connections by scheme, host and port; one in use is owned by its request and comes
 * back only after a complete reply that allows reuse. No lock guards that state.
 */
#include "quorvane/http/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "quorvane/asio/any_stream.hpp"
#include "quorvane/http/resolve.hpp"
#include "quorvane/http/tls.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// Makes co_await return the error code in a tuple instead of throwing, so the caller can pass it
// to fail together with the step it belongs to.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// Where a request goes, worked out once from its URL and query.
struct Target {
  bool tls = false;
  std::string host;  // name or address, without brackets
  std::string port;
  std::string host_header;  // as written in the URL, port included when given
  std::string target;       // path and query, percent-encoded
  std::string pool_key;     // scheme, host and port
  std::string where;        // method and redacted URL, for error texts
};

Target parse_target(const Request& request) {
  auto parsed = boost::urls::parse_uri(request.url);
  if (!parsed) throw ProtocolError("invalid URL: " + redact_url(request.url));
  // The parse result is only a view into request.url; an owning copy is needed to remove the
  // fragment, which is not sent to a server.
  boost::urls::url url = *parsed;
  url.remove_fragment();
  Target t;
  t.where = request.method + " " + redact_url(request.url);
  if (url.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (url.scheme_id() != boost::urls::scheme::http) {
    throw ProtocolError(t.where + ": only http and https URLs are supported");
  }
  if (!url.has_authority() || url.encoded_host().empty())
    throw ProtocolError(t.where + ": the URL has no host");
  // An IPv6 host is written in brackets in a URL, but the resolver needs the bare address.
  if (url.host_type() == boost::urls::host_type::ipv6) {
    t.host = url.host_ipv6_address().to_string();
  } else {
    t.host = url.host_address();
  }
  t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
  t.host_header = url.encoded_host_and_port();
  t.target = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  // Everything but the unreserved characters is escaped, so "+", "&" and "=" in a value stay data.
  std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
  // The URL's own query is already encoded and is kept untouched; only the added names and values
  // are encoded here, otherwise existing escapes would be escaped twice.
  for (const auto& [name, value] : request.query) {
    if (!query.empty()) query += '&';
    query += boost::urls::encode(name, boost::urls::unreserved_chars);
    query += '=';
    query += boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  // A URL that ends in a bare "?" keeps it, even with no parameters.
  if (url.has_query() || !request.query.empty()) t.target += "?" + query;
  t.pool_key = std::string(t.tls ? "https://" : "http://") + t.host + ":" + t.port;
  return t;
}

// Throws ProtocolError for an unknown method or a malformed header before any connection is
// opened, since both callers build the message first.
bhttp::request<bhttp::string_body> build_request(const Request& request, const Target& t, bool keep_alive) {
  bhttp::request<bhttp::string_body> req;
  const auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) throw ProtocolError(t.where + ": unknown method");
  req.method(verb);
  req.target(t.target);
  req.version(11);
  req.set(bhttp::field::host, t.host_header);
  req.set(bhttp::field::user_agent, "quorvane-http/1");
  req.set(bhttp::field::accept, "*/*");
  if (request.body) req.body() = *request.body;
  req.keep_alive(keep_alive);
  // Sets the length headers from the body, so the body has to be in place by now. Caller headers
  // come later and can therefore replace these too.
  req.prepare_payload();
  // Caller headers replace defaults of the same name and otherwise go out as given, in order.
  for (const auto& [name, value] : request.headers) req.erase(name);
  // Erasing is finished before the first insert, so two caller headers with the same name both go
  // out. A line break in a name or value would end the header early and turn the rest into another
  // one, hence the check; the error gives the name but not the value.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw ProtocolError(t.where + ": invalid header " +
                          (name.empty() ? std::string("(empty name)") : name));
    }
    req.insert(name, value);
  }
  return req;
}

// Decides whether Pool::request may repeat a request that was sent in full without an answer.
// Methods not listed, such as POST and PATCH, count as not repeatable.
bool idempotent(bhttp::verb method) {
  switch (method) {
    case bhttp::verb::get:
    case bhttp::verb::head:
    case bhttp::verb::put:
    case bhttp::verb::delete_:
    case bhttp::verb::options:
      return true;
    default:
      return false;
  }
}

// Says where an error code arose; fail uses it to choose the exception type and the wording.
enum class Step { connect, handshake, write, read };

using Clock = std::chrono::steady_clock;

// The time limits of one request: each step gets the per-step time-out, and the whole request ends by
// its deadline (connect, handshake, write and read: four steps), so a peer that drips its reply a
// byte at a time cannot hold it for ever.
struct Limits {
  std::chrono::milliseconds step;
  Clock::time_point deadline;

  // With a time-out of 30 s the deadline is 120 s from now. A read that starts after 110 s gets
  // only the remaining 10 s, because step_end takes the earlier of the two limits.
  static Limits of(const Request& request) {
    return Limits{request.timeout, Clock::now() + 4 * request.timeout};
  }
  Clock::time_point step_end() const { return std::min(Clock::now() + step, deadline); }
  bool past_deadline() const { return Clock::now() >= deadline; }
};

const char* step_text(Step step) {
  switch (step) {
    case Step::connect:
      return "connecting";
    case Step::handshake:
      return "in the TLS handshake";
    case Step::write:
      return "sending the request";
    case Step::read:
      return "reading the reply";
  }
  return "";
}

// One connection, plain or TLS, with Beast's per-operation expiry for every step. Both kinds share one
// stream type, so Beast's HTTP code is compiled once.
class Connection {
 public:
  // The context is created only for TLS; a plain connection keeps a null pointer and never
  // dereferences it.
  Connection(const net::any_io_executor& executor, bool tls)
      : context_(tls ? tls::client_context() : nullptr),
        stream_(tls ? quorvane::asio::AnyStream::tls(executor, *context_) : quorvane::asio::AnyStream::plain(executor)) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TCP layer carries the expiry for TLS too, so setting it here also limits the handshake and
  // the encrypted reads and writes.
  beast::tcp_stream& tcp() { return stream_.tcp(); }

  // Resolves, connects and, for TLS, shakes hands; throws through fail or directly when a step
  // does not succeed. Must complete before exchange is called.
  net::awaitable<void> open(const Target& t, const Limits& limits) {
    // Name resolution is part of connecting: both share one step's time.
    const auto connect_end = limits.step_end();
    detail::Resolver resolver(tcp().get_executor());
    // The time left is clamped at zero, as the step's end may already have passed.
    auto [rec, endpoints] =
        co_await resolver.resolve(t.host, t.port, std::max(Clock::duration::zero(), connect_end - Clock::now()));
    // The resolver reports its time-out with an Asio code; it is translated to Beast's, the one
    // fail recognises, so that the caller gets a TimeoutError.
    if (rec == net::error::timed_out) fail(beast::error::timeout, Step::connect, t, limits);
    if (rec) throw ConnectError(fmt::format("{}: cannot resolve {}: {}", t.where, t.host, rec.message()));
    // The same end time as for the resolver: if resolving took 8 s of a 10 s step, 2 s are left
    // for connecting.
    tcp().expires_at(connect_end);
    auto [cec, endpoint] = co_await tcp().async_connect(endpoints, use_tuple);
    if (cec) fail(cec, Step::connect, t, limits);
    tcp().socket().set_option(tcp::no_delay(true));
    if (auto* tls_stream = stream_.tls()) {
      // Has to come before the handshake, for which the host name is needed.
      tls::prepare_client(tls_stream->native_handle(), t.host);
      tcp().expires_at(limits.step_end());
      auto [hec] = co_await tls_stream->async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) fail(hec, Step::handshake, t, limits);
    }
    // Lifts the limit, so time spent idle between requests does not count; exchange_on sets a new
    // one for each write and read.
    tcp().expires_never();
  }

  // Sends one request and reads its reply (and whether the connection may be kept). `sent` tells
  // whether the whole request went out, `received` whether any byte of a reply came back.
  net::awaitable<std::pair<Response, bool>> exchange(bhttp::request<bhttp::string_body>& req, const Target& t,
                                                     const Limits& limits, std::size_t max_body, bool& sent,
                                                     bool& received) {
    co_return co_await exchange_on(stream_, req, t, limits, max_body, sent, received);
  }

  // An idle connection the peer has not closed and has sent nothing on.
  bool usable() {
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    error_code ec;
    // In blocking mode the peek below would stall the event loop until the peer sent something.
    socket.non_blocking(true, ec);
    if (ec) return false;
    char byte = 0;
    // Peeking leaves a waiting byte in place. would_block means open and silent, hence usable;
    // zero bytes mean the peer has closed. On a plain connection a waiting byte rules out reuse,
    // as it would be taken for the start of the next reply.
    const auto n = socket.receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    // A separate error code, so that restoring the mode does not overwrite the outcome of the
    // peek.
    error_code restore;
    socket.non_blocking(false, restore);
    if (ec == net::error::would_block) return true;
    // TLS may have records waiting (session tickets); a stale one shows up as a failed exchange.
    return stream_.tls() && n > 0;
  }

  // May be called more than once. Errors are ignored, since the destructor calls this and the peer
  // may already be gone.
  void close() {
    error_code ec;
    auto& socket = tcp().socket();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  template <class Stream>
  net::awaitable<std::pair<Response, bool>> exchange_on(Stream& stream,
                                                        bhttp::request<bhttp::string_body>& req,
                                                        const Target& t, const Limits& limits,
                                                        std::size_t max_body, bool& sent, bool& received) {
    tcp().expires_at(limits.step_end());
    auto [wec, written] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)written;
    if (wec) fail(wec, Step::write, t, limits);
    // Set only after the whole message is written, so a failed write leaves it false and the pool
    // may repeat even a POST.
    sent = true;

    const bool head = req.method() == bhttp::verb::head;
    // One pass per message, each with a new parser: a 103 followed by a 200 takes two. Bytes of
    // the second message that arrived with the first wait in buffer_.
    for (;;) {
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(max_body);
      // A reply to HEAD may announce a length but carries no body; without this the parser would
      // wait for bytes that never come.
      if (head) parser.skip(true);
      while (!parser.is_done()) {
        tcp().expires_at(limits.step_end());
        auto [rec, n] = co_await bhttp::async_read_some(stream, buffer_, parser, use_tuple);
        // Noted before the error is checked, so a read that delivered bytes and then failed still
        // counts as a reply begun.
        if (n > 0) received = true;
        if (rec) fail(rec, Step::read, t, limits);
      }
      tcp().expires_never();
      auto message = parser.release();
      const unsigned status = message.result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // interim reply, the real one follows
      Response response;
      response.status = status;
      for (const auto& field : message) {
        response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      response.body = std::move(message.body());
      co_return std::pair<Response, bool>{std::move(response), message.keep_alive()};
    }
  }

  // Always throws. The type matters to Pool::request, which considers a repeat only for
  // ConnectError; time-outs, TLS failures and malformed replies go straight to the caller.
  [[noreturn]] void fail(const error_code& ec, Step step, const Target& t, const Limits& limits) {
    if (ec == beast::error::timeout) {
      // With a 30000 ms time-out the text says "120000 ms in all" once the overall deadline has
      // passed, and "30000 ms" when just this step ran out.
      if (limits.past_deadline())
        throw TimeoutError(fmt::format("{}: timed out after {} ms in all, {}", t.where, 4 * limits.step.count(),
                                       step_text(step)));
      throw TimeoutError(
          fmt::format("{}: timed out after {} ms {}", t.where, limits.step.count(), step_text(step)));
    }
    switch (step) {
      case Step::connect:
        throw ConnectError(
            fmt::format("{}: cannot connect to {}:{}: {}", t.where, t.host, t.port, ec.message()));
      case Step::handshake:
        throw TlsError(fmt::format("{}: TLS handshake with {} failed: {}", t.where, t.host,
                                   tls::describe_failure(stream_.tls() ? stream_.tls()->native_handle() : nullptr, ec)));
      case Step::write:
        throw ConnectError(fmt::format("{}: sending the request failed: {}", t.where, ec.message()));
      case Step::read:
        // The different ways a peer can close early, with or without TLS, give one common text.
        if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
            ec == net::error::eof || ec == net::error::connection_reset ||
            ec == ssl::error::stream_truncated) {
          throw ConnectError(fmt::format("{}: the connection closed before the reply was complete", t.where));
        }
        if (ec == bhttp::error::body_limit)
          throw ProtocolError(fmt::format("{}: the reply body is larger than the client accepts", t.where));
        // need_more serves only to get hold of Beast's HTTP error category. The category also
        // contains end_of_stream, partial_message and body_limit, so those must be tested first.
        if (ec.category() == bhttp::make_error_code(bhttp::error::need_more).category()) {
          throw ProtocolError(fmt::format("{}: malformed reply: {}", t.where, ec.message()));
        }
        throw ConnectError(fmt::format("{}: reading the reply failed: {}", t.where, ec.message()));
    }
    // Reached only by a step outside the cases above; a [[noreturn]] function must not run off its
    // end.
    throw Error(t.where + ": " + ec.message());
  }

  // Must stay declared before stream_, which is built from it: members are constructed in this
  // order and destroyed in reverse, so the context outlives the stream.
  std::shared_ptr<ssl::context> context_;
  quorvane::asio::AnyStream stream_;
  // Belongs to the connection rather than to one read, because a read can fetch bytes beyond the
  // current message.
  beast::flat_buffer buffer_;
};

}  // namespace

Request& Request::json(const Json& value) {
  body = json::dump_compact(value);
  // An earlier Content-Type in any letter case is removed first, so repeated calls leave exactly
  // one.
  std::erase_if(headers, [](const auto& field) { return text::iequals_ascii(field.first, "Content-Type"); });
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

Json Response::json() const {
  try {
    return json::parse(body);
  } catch (const Json::exception& e) {
    throw ProtocolError(fmt::format("the reply (status {}) is not JSON: {}", status, e.what()));
  }
}

// Takes the request by value so that it lives in the coroutine frame across every suspension.
net::awaitable<Response> fetch(Request request) {
  const auto target = parse_target(request);
  auto req = build_request(request, target, false);
  const auto limits = Limits::of(request);
  std::optional<tls::InUse> in_use;
  if (target.tls) in_use.emplace();
  Response response;
  {
    Connection connection(co_await net::this_coro::executor, target.tls);
    co_await connection.open(target, limits);
    bool sent = false;
    bool received = false;
    auto [reply, keep_alive] = co_await connection.exchange(req, target, limits, request.max_body, sent, received);
    (void)keep_alive;
    response = std::move(reply);
  }
  co_return response;
}

struct Pool::Impl {
  explicit Impl(net::any_io_executor ex) : executor(std::move(ex)) {}
  net::any_io_executor executor;
  // Holds only connections not in use, by pool_key. Each list works as a stack, so the most
  // recently returned connection is tried first.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
  bool closed = false;
  std::size_t opened = 0;

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    auto& list = found->second;
    // Connections that fail the check are closed as they go out of scope, so the search also
    // clears out stale ones. Null tells the caller to open a new one.
    while (!list.empty()) {
      auto connection = std::move(list.back());
      list.pop_back();
      if (connection->usable()) return connection;
    }
    return nullptr;
  }
};

Pool::Pool(net::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Pool::~Pool() = default;

net::awaitable<Response> Pool::request(Request request) {
  if (impl_->closed) throw ProtocolError("the HTTP client is closed");
  const auto target = parse_target(request);
  auto req = build_request(request, target, true);
  // Computed once, outside the loop, so a repeat shares the original deadline instead of starting
  // a new one.
  const auto limits = Limits::of(request);
  std::optional<tls::InUse> in_use;
  if (target.tls) in_use.emplace();
  for (;;) {
    auto connection = impl_->take_idle(target.pool_key);
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<Connection>(impl_->executor, target.tls);
      ++impl_->opened;
      // Outside the try block, so a failure to open a new connection reaches the caller at once
      // and is not repeated.
      co_await connection->open(target, limits);
    }
    bool sent = false;
    bool received = false;
    std::exception_ptr failure;
    std::optional<std::pair<Response, bool>> result;
    try {
      result = co_await connection->exchange(req, target, limits, request.max_body, sent, received);
    } catch (const ConnectError&) {
      failure = std::current_exception();
    }
    if (failure) {
      // A kept-alive connection the peer closed meanwhile: send once more on a fresh one, unless
      // the peer may have acted on a request that is not safe to repeat.
      if (reused && !received && (!sent || idempotent(req.method()))) continue;
      std::rethrow_exception(failure);
    }
    // closed is checked again because close() may have run while this request was suspended. A
    // connection that is not put back is closed when it goes out of scope.
    if (result->second && !impl_->closed) {
      impl_->idle[target.pool_key].push_back(std::move(connection));
    }
    co_return std::move(result->first);
  }
}

// Only idle connections are closed here; one in use finishes its exchange and is then dropped by
// the check in request.
void Pool::close() {
  impl_->closed = true;
  impl_->idle.clear();
}

std::size_t Pool::connections_opened() const {
  return impl_->opened;
}

}  // namespace quorvane::http

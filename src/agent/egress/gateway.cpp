/*
 * Stands between a sandboxed build and the network, with two Unix sockets per run: one forwards
 * Messages API requests under the agent's key and meters their cost, the other is an HTTP proxy
 * that checks each destination. One thread runs the io_context, and every accepted connection is a
 * coroutine on it. open_run creates the sockets, and destroying the Run closes them. Connections
 * and the Run share one State, whose mutex guards the tally that callers read from other threads.
 * A Run must be destroyed before its Gateway, as closing needs that thread.
 */
#include "agent/egress/gateway.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/egress/meter.hpp"
#include "quorvane/asio/any_stream.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/http/resolve.hpp"
#include "quorvane/http/tls.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace fs = std::filesystem;

namespace quorvane::agent::egress {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;
using namespace net::experimental::awaitable_operators;

// Makes an awaited operation return its error code as the first tuple member instead of throwing,
// so each call site decides what a failure means.
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
// Bounds the name lookup and then, separately, the connecting, for the API and for proxied hosts
// alike.
constexpr std::chrono::seconds kConnectTimeout{20};
// 64 MiB, or 67108864 bytes, for one request body. A larger one makes the read fail, which ends
// the connection.
constexpr std::size_t kRequestLimit = std::size_t{64} << 20;

log::Logger& logger() { return log::get("portfolio-agent"); }

// Where the Messages API is, from its base URL.
struct Upstream {
  bool tls = false;
  std::string host;
  std::string port;
  // Host and port as the base URL writes them, for the Host field; host above is the bare form
  // used for lookup and TLS.
  std::string host_header;
  std::string prefix;  // the base URL's path, without a trailing "/"
};

// Splits the base URL once, at construction, and throws on a URL it cannot use. For https with no
// port and the path "/base/", it gives port 443 and the prefix "/base".
Upstream parse_upstream(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("ANTHROPIC_BASE_URL is no URL");
  Upstream u;
  u.tls = parsed->scheme_id() == boost::urls::scheme::https;
  if (!u.tls && parsed->scheme_id() != boost::urls::scheme::http)
    throw std::runtime_error("ANTHROPIC_BASE_URL must be an http or https URL");
  u.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                : std::string(parsed->host_address());
  u.port = parsed->has_port() ? std::string(parsed->port()) : (u.tls ? "443" : "80");
  u.host_header = parsed->encoded_host_and_port();
  // Request targets start with "/" themselves, so a trailing slash kept here would be doubled when
  // the two are joined.
  u.prefix = parsed->encoded_path();
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  return u;
}

// The opening of an answer of ours to the build.
std::string plain_answer(unsigned status, std::string_view reason, std::string_view content_type, const std::string& body,
                         bool keep_alive) {
  // Content-Length tells the client where the body ends, which it needs when the connection stays
  // open for another request.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}", status, reason, content_type,
                     body.size(), keep_alive ? "" : "Connection: close\r\n", body);
}

// Wraps the message in the JSON error form of the Messages API. The reason phrase is chosen for
// the statuses serve_model passes, 400 and 502.
std::string api_error(unsigned status, std::string_view type, const std::string& message, bool keep_alive) {
  const Json body = {{"type", "error"}, {"error", {{"type", std::string(type)}, {"message", message}}}};
  return plain_answer(status, status == 400 ? "Bad Request" : "Bad Gateway", "application/json", json::dump_compact(body),
                      keep_alive);
}

}  // namespace

// Held by shared_ptr from the Run, the accept loops and each connection, so a connection still
// open when the Run goes keeps valid state. The budget, key and directory are set before any
// coroutine starts and do not change afterwards. The acceptors are opened and closed on the
// gateway's thread.
struct Gateway::Run::State {
  mutable std::mutex mutex;
  std::optional<double> budget;
  std::string api_key;
  RunTally tally;
  fs::path dir;
  std::optional<local::acceptor> model;
  std::optional<local::acceptor> egress;

  // False without a budget and until a cost has been counted. Costs are added after an answer
  // ends, so the answer that crosses the cap is still delivered: with a budget of $1.00 and $0.99
  // counted, another request passes, and if it costs $0.05 the next one is refused at $1.04.
  bool spent() const {
    std::lock_guard lock(mutex);
    return budget && tally.usage.cost_usd && *tally.usage.cost_usd >= *budget;
  }
  void add(const ModelUsage& u) {
    std::lock_guard lock(mutex);
    ModelUsage& t = tally.usage;
    // An answer without figures leaves the tally as it was.
    if (!u.reported) return;
    t.reported = true;
    t.input_tokens += u.input_tokens;
    t.output_tokens += u.output_tokens;
    t.cache_read_tokens += u.cache_read_tokens;
    t.cache_creation_tokens += u.cache_creation_tokens;
    // The first cost starts from 0. An answer that has tokens but no price adds nothing to the
    // dollars.
    t.cost_usd = t.cost_usd.value_or(0) + u.cost_usd.value_or(0);
    t.num_turns += u.num_turns;
  }
};

struct Gateway::Impl {
  GatewaySettings settings;
  // Declared after settings, which its initializer reads; swapping the two would read a member not
  // yet constructed.
  Upstream upstream;
  net::io_context context;
  // Keeps context.run() from returning while no connection is open.
  net::executor_work_guard<net::io_context::executor_type> work{context.get_executor()};
  std::thread thread;

  explicit Impl(GatewaySettings s) : settings(std::move(s)), upstream(parse_upstream(settings.upstream)) {
    // Filled in before the thread starts, so serve_egress can call it without a test.
    if (!settings.address_allowed) settings.address_allowed = public_address;
    // Started last, when the members it uses are complete.
    thread = std::thread([this] { context.run(); });
  }
  ~Impl() {
    work.reset();
    // Stops the loop without waiting for open connections. The join then makes sure that the
    // thread has left the context before it is destroyed.
    context.stop();
    if (thread.joinable()) thread.join();
  }

  // --- the Messages API ----------------------------------------------------------------------------

  // `context` keeps the TLS context for as long as the stream lives.
  net::awaitable<std::optional<asio::AnyStream>> connect_upstream(std::shared_ptr<net::ssl::context>& tls_context) {
    auto executor = co_await net::this_coro::executor;
    http::detail::Resolver resolver(executor);
    auto [rec, endpoints] = co_await resolver.resolve(upstream.host, upstream.port, kConnectTimeout);
    // Each failure in here gives an empty result, which serve_model answers with a 502.
    if (rec || endpoints.empty()) co_return std::nullopt;
    std::optional<asio::AnyStream> stream;
    if (upstream.tls) {
      tls_context = http::tls::client_context();
      stream.emplace(asio::AnyStream::tls(executor, *tls_context));
    } else {
      stream.emplace(asio::AnyStream::plain(executor));
    }
    // One deadline covers both the connect and the TLS handshake below.
    stream->tcp().expires_after(kConnectTimeout);
    auto [cec, endpoint] = co_await stream->tcp().async_connect(endpoints, use_tuple);
    if (cec) co_return std::nullopt;
    stream->tcp().socket().set_option(tcp::no_delay(true));
    if (auto* tls = stream->tls()) {
      http::tls::prepare_client(tls->native_handle(), upstream.host);
      auto [hec] = co_await tls->async_handshake(net::ssl::stream_base::client, use_tuple);
      if (hec) {
        logger().warning("Model API proxy: TLS with {} failed: {}", upstream.host,
                         http::tls::describe_failure(tls->native_handle(), hec));
        co_return std::nullopt;
      }
    }
    // Lifts the deadline, as a streamed answer may well take longer than 20 seconds.
    stream->tcp().expires_never();
    co_return stream;
  }

  // The request as it goes to the API: below the base URL's path, to its host, with the credential of
  // the agent's in place of the build's placeholder, and an answer we can read.
  void rewrite(bhttp::request<bhttp::string_body>& req, const std::string& api_key) const {
    // With the prefix "/base", "/v1/messages" becomes "/base/v1/messages". Calling this twice on
    // one request would add the prefix twice.
    req.target(upstream.prefix + std::string(req.target()));
    req.set(bhttp::field::host, upstream.host_header);
    // These fields concern the build's own connection to the gateway, or are set anew below.
    for (const auto field : {bhttp::field::proxy_authorization, bhttp::field::connection, bhttp::field::keep_alive,
                             bhttp::field::te, bhttp::field::upgrade, bhttp::field::accept_encoding})
      req.erase(field);
    // With no key configured, the credential fields the build sent go through unchanged.
    if (!api_key.empty()) {
      req.erase(bhttp::field::authorization);
      req.erase("x-api-key");
      req.set("x-api-key", api_key);
    }
    // The meter is fed the body's bytes as they arrive, so they must not be compressed.
    req.set(bhttp::field::accept_encoding, "identity");
    req.keep_alive(true);
    // Sets the length fields from the body now held in full, so a request that came in chunks goes
    // on with a Content-Length.
    req.prepare_payload();
  }

  // Serves one client connection, request after request, over one upstream connection that is
  // opened when first needed and replaced when it fails or the API closes it.
  net::awaitable<void> serve_model(local::socket client, std::shared_ptr<Run::State> run) {
    // Outlives the loop because a read may take in the beginning of the next request. up_buffer
    // does the same for the upstream side and is cleared whenever that connection is dropped.
    beast::flat_buffer in;
    beast::flat_buffer up_buffer;
    // Declared before the stream so that it is destroyed after it.
    std::shared_ptr<net::ssl::context> up_context;
    std::optional<asio::AnyStream> up;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kRequestLimit);
      auto [rec, rn] = co_await bhttp::async_read(client, in, parser, use_tuple);
      if (rec) co_return;
      auto req = parser.release();
      // Taken before rewrite(), which sets keep-alive on the request for the upstream connection
      // whatever the client asked for.
      const bool keep = req.keep_alive();
      // Checked before anything is sent to the API. The connection may stay open, and further
      // requests on it meet the same check.
      if (run->spent()) {
        {
          std::lock_guard lock(run->mutex);
          run->tally.budget_stopped = true;
        }
        const std::string refusal = api_error(400, "invalid_request_error", kBudgetSpent, keep);
        auto [budget_ec, budget_n] = co_await net::async_write(client, net::buffer(refusal), use_tuple);
        if (budget_ec || !keep) co_return;
        continue;
      }
      // Cuts off the query; without a "?" find returns npos and substr keeps the whole target. It
      // has to happen before rewrite() puts the prefix in front.
      const std::string path(req.target().substr(0, req.target().find('?')));
      // Requests that merely count tokens are forwarded like others but add nothing to the cost.
      const bool metered = req.method() == bhttp::verb::post && path.starts_with("/v1/messages") &&
                           path.find("count_tokens") == std::string::npos;
      std::string model;
      if (metered) {
        try {
          // A body that is not JSON leaves the model name empty and is still forwarded, leaving
          // the API to judge it.
          const Json body = json::parse(req.body());
          if (body.is_object() && body.contains("model") && body["model"].is_string()) model = body["model"].get<std::string>();
        } catch (const std::exception&) {
        }
      }
      rewrite(req, run->api_key);
      bool written = false;
      // The second attempt is for a failed write. When connecting itself fails, the loop ends at
      // once.
      for (int attempt = 0; attempt < 2 && !written; ++attempt) {
        if (!up) up = co_await connect_upstream(up_context);
        if (!up) break;
        auto [request_ec, request_n] = co_await bhttp::async_write(*up, req, use_tuple);
        if (request_ec) {
          up.reset();  // a kept connection the API closed meanwhile: once more on a fresh one
          up_buffer.clear();
          continue;
        }
        written = true;
      }
      if (!written) {
        const std::string unreachable = api_error(502, "api_error", "the agent cannot reach the Messages API", keep);
        co_await net::async_write(client, net::buffer(unreachable), use_tuple);
        co_return;
      }
      {
        std::lock_guard counting(run->mutex);
        // Counts requests written to the API, metered or not; those refused for the budget are not
        // among them.
        ++run->tally.requests;
      }
      bhttp::response_parser<bhttp::buffer_body> rp;
      // Answers are passed on piece by piece through a fixed buffer, so their total length needs
      // no limit.
      rp.body_limit(boost::none);
      auto [hec, hn] = co_await bhttp::async_read_header(*up, up_buffer, rp, use_tuple);
      // The request is not sent again here: it was already written, and the API may have acted on
      // it.
      if (hec) {
        const std::string closed = api_error(502, "api_error", "the Messages API closed the connection", keep);
        co_await net::async_write(client, net::buffer(closed), use_tuple);
        co_return;
      }
      const auto& head = rp.get();
      // A prefix test, since the type may be followed by parameters such as a charset.
      const bool event_stream = std::string(head[bhttp::field::content_type]).starts_with("text/event-stream");
      UsageMeter meter(event_stream, model);
      std::string opening = fmt::format("HTTP/1.1 {} {}\r\n", head.result_int(), std::string(head.reason()));
      // Copies the API's fields except those that describe framing and connection, because the
      // body is framed anew below.
      for (const auto& field : head) {
        const auto name = field.name();
        if (name == bhttp::field::transfer_encoding || name == bhttp::field::content_length ||
            name == bhttp::field::connection || name == bhttp::field::keep_alive)
          continue;
        opening += fmt::format("{}: {}\r\n", std::string(field.name_string()), std::string(field.value()));
      }
      // Already done after the header means there is no body, so a zero length is announced and
      // neither chunks nor an end marker follow.
      const bool bodiless = rp.is_done();
      opening += bodiless ? "Content-Length: 0\r\n" : "Transfer-Encoding: chunked\r\n";
      if (!keep) opening += "Connection: close\r\n";
      opening += "\r\n";
      auto [oec, on] = co_await net::async_write(client, net::buffer(opening), use_tuple);
      if (oec) co_return;
      // Each piece goes on as one chunk as soon as it is read: a streamed answer is never held back.
      std::array<char, 16384> chunk{};
      bool broken = false;
      while (!rp.is_done()) {
        // The parser needs the buffer set again before each read, and lowers size to the space
        // left over.
        rp.get().body().data = chunk.data();
        rp.get().body().size = chunk.size();
        auto [bec, bn] = co_await bhttp::async_read_some(*up, up_buffer, rp, use_tuple);
        // need_buffer just says that the buffer is full, which is normal here.
        if (bec && bec != bhttp::error::need_buffer) {
          broken = true;
          break;
        }
        // With 16000 of 16384 bytes left over, 384 were read, and the chunk size line below says
        // "180" in hexadecimal.
        const std::size_t got = chunk.size() - rp.get().body().size;
        // A chunk of size 0 would mark the end of the body, so an empty read must not be passed
        // on.
        if (got == 0) continue;
        meter.feed(std::string_view(chunk.data(), got));
        const std::string size = fmt::format("{:x}\r\n", got);
        const std::array<net::const_buffer, 3> pieces = {net::buffer(size), net::buffer(chunk.data(), got),
                                                          net::buffer("\r\n", 2)};
        auto [cec, cn] = co_await net::async_write(client, pieces, use_tuple);
        if (cec) broken = true;
        if (broken) break;
      }
      // Comes before the check for a broken transfer, so an answer cut short still adds what the
      // meter gathered, and before the next request's budget check.
      if (metered) run->add(meter.finish());
      // Closing without the final empty chunk lets the client see that the answer is incomplete.
      if (broken) co_return;
      if (!bodiless) {
        auto [eec, en] = co_await net::async_write(client, net::buffer("0\r\n\r\n", 5), use_tuple);
        if (eec) co_return;
      }
      // The API will not take another request on this connection, so the next one opens its own.
      if (!rp.keep_alive()) {
        up.reset();
        up_buffer.clear();
      }
      if (!keep) co_return;
    }
  }

  // --- the HTTP(S) proxy ---------------------------------------------------------------------------

  net::awaitable<void> refuse(local::socket& client, const std::shared_ptr<Run::State>& run, unsigned status,
                              const std::string& why) {
    {
      // Counts the refusal under the lock, then logs the reason and tells the build the same. The
      // answer announces a close, and callers return right after it.
      std::lock_guard lock(run->mutex);
      ++run->tally.egress_refused;
    }
    logger().warning("Build egress refused: {}", why);
    const std::string answer =
        plain_answer(status, status == 403 ? "Forbidden" : status == 400 ? "Bad Request" : "Bad Gateway", "text/plain",
                     "egress refused: " + why + "\n", false);
    co_await net::async_write(client, net::buffer(answer), use_tuple);
  }

  // Copies one direction until reading or writing fails, end of stream included. The next read
  // waits for the write, so a slow receiver holds the sender back. Both streams are references and
  // must outlive the coroutine.
  template <class From, class To>
  static net::awaitable<void> pipe(From& from, To& to) {
    std::array<char, 16384> buffer{};
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(net::buffer(buffer), use_tuple);
      if (rec) co_return;
      auto [wec, wn] = co_await net::async_write(to, net::buffer(buffer.data(), n), use_tuple);
      if (wec) co_return;
    }
  }

  // Handles one proxy request per connection: it reads the head, finds the destination, checks
  // host, port and addresses in turn, connects, and from then on just copies bytes.
  net::awaitable<void> serve_egress(local::socket client, std::shared_ptr<Run::State> run) {
    beast::flat_buffer in;
    // Named, not a temporary: GCC 12 may destroy a temporary of a co_await's operand twice.
    std::string why_text;
    // Reads the head alone; bytes of the body that came along stay in the buffer and are sent on
    // later.
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    auto [rec, rn] = co_await bhttp::async_read_header(client, in, parser, use_tuple);
    if (rec) co_return;
    auto& req = parser.get();
    const bool tunnel = req.method() == bhttp::verb::connect;
    std::string host;
    std::string port;
    std::string origin_target;
    if (tunnel) {
      const std::string target(req.target());
      // The last colon, because an IPv6 host has colons of its own.
      const auto colon = target.rfind(':');
      if (colon == std::string::npos) {
        why_text = "CONNECT needs host:port";
        co_await refuse(client, run, 400, why_text);
        co_return;
      }
      host = target.substr(0, colon);
      port = target.substr(colon + 1);
      // The brackets around an IPv6 host are taken off, as make_address does not accept them.
      if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    } else {
      const std::string absolute(req.target());  // the parsed view points into it
      auto parsed = boost::urls::parse_uri(absolute);
      // An https destination is reached through CONNECT, so plain http is the one scheme accepted
      // here.
      if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->encoded_host().empty()) {
        why_text = "only CONNECT and absolute http:// requests pass";
        co_await refuse(client, run, 400, why_text);
        co_return;
      }
      host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                  : std::string(parsed->host_address());
      port = parsed->has_port() ? std::string(parsed->port()) : "80";
      // The server expects the path and query, not the whole URL: the path "/a" with the query
      // "b=1" gives "/a?b=1", and an empty path gives "/".
      origin_target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
      if (parsed->has_query()) origin_target += "?" + std::string(parsed->encoded_query());
    }
    // The name is judged before any lookup, so a refused host causes no query.
    if (const auto why = host_refused(settings.policy, host)) {
      why_text = *why;
      co_await refuse(client, run, 403, why_text);
      co_return;
    }
    // The agent resolves the name, and the address it connects to is the one judged.
    std::vector<net::ip::address> addresses;
    boost::system::error_code aec;
    const auto literal = net::ip::make_address(host, aec);
    if (!aec) {
      // A literal address needs no lookup but still goes through the address check below.
      addresses.push_back(literal);
    } else if (settings.resolve) {
      // A configured resolver replaces both the hosts file and the lookup, even when it returns
      // nothing.
      addresses = settings.resolve(host);
    } else {
      // The hosts file comes first; the resolver is asked when it has no entry.
      addresses = hosts_file_addresses(host);
      if (addresses.empty()) {
        http::detail::Resolver resolver(co_await net::this_coro::executor);
        auto [resolve_ec, resolved] = co_await resolver.resolve(host, port, kConnectTimeout);
        if (!resolve_ec)
          for (const auto& e : resolved) addresses.push_back(e.address());
      }
    }
    if (addresses.empty()) {
      why_text = "cannot resolve " + host;
      co_await refuse(client, run, 502, why_text);
      co_return;
    }
    unsigned short port_number = 0;
    {
      unsigned long p = 0;
      // The limit of five digits keeps stoul from overflowing. "99999" passes it and is caught by
      // the range check on the next lines, as is 0.
      const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
      if (digits) p = std::stoul(port);
      if (!digits || p == 0 || p > 65535) {
        why_text = "bad port " + port;
        co_await refuse(client, run, 400, why_text);
        co_return;
      }
      port_number = static_cast<unsigned short>(p);
    }
    std::vector<tcp::endpoint> endpoints;
    // The first address turned down, kept for the message.
    std::string blocked;
    // A name with several addresses goes on with the allowed ones and is refused when none remain.
    for (const auto& a : addresses) {
      if (settings.address_allowed(a))
        endpoints.emplace_back(a, port_number);
      else if (blocked.empty())
        blocked = a.to_string();
    }
    if (endpoints.empty()) {
      // The two are equal when the request named the address itself, so "resolves to" would say
      // nothing.
      why_text = blocked == host ? fmt::format("{} is an address builds may not reach", host)
                                      : fmt::format("{} resolves to {}, an address builds may not reach", host, blocked);
      co_await refuse(client, run, 403, why_text);
      co_return;
    }
    beast::tcp_stream server(co_await net::this_coro::executor);
    server.expires_after(kConnectTimeout);
    auto [cec, endpoint] = co_await server.async_connect(endpoints, use_tuple);
    if (cec) {
      why_text = fmt::format("cannot connect to {}:{}: {}", host, port, cec.message());
      co_await refuse(client, run, 502, why_text);
      co_return;
    }
    // A tunnel may stay quiet or open for long, so the connect deadline must not carry over.
    server.expires_never();
    tcp::socket socket = server.release_socket();
    if (tunnel) {
      // The client waits for this answer before it speaks through the tunnel, so it goes out
      // before any copying starts.
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [ok_ec, ok_n] = co_await net::async_write(client, net::buffer(ok), use_tuple);
      if (ok_ec) co_return;
    } else {
      // Rebuilds the head in the form an origin server expects, without the fields meant for the
      // proxy.
      std::string head = fmt::format("{} {} HTTP/1.1\r\n", std::string(req.method_string()), origin_target);
      for (const auto& field : req) {
        const auto name = field.name();
        if (name == bhttp::field::proxy_authorization || name == bhttp::field::proxy_connection ||
            name == bhttp::field::connection || name == bhttp::field::keep_alive)
          continue;
        head += fmt::format("{}: {}\r\n", std::string(field.name_string()), std::string(field.value()));
      }
      // Asks the server to close after this answer, since what follows the head is copied without
      // being parsed.
      head += "Connection: close\r\n\r\n";
      auto [head_ec, head_n] = co_await net::async_write(socket, net::buffer(head), use_tuple);
      if (head_ec) co_return;
    }
    // What the build sent after the head already (a body, a TLS hello) goes first.
    if (in.size() > 0) {
      auto [rest_ec, rest_n] = co_await net::async_write(socket, in.data(), use_tuple);
      if (rest_ec) co_return;
    }
    // Runs both directions at once. When one ends, the other is cancelled, and returning closes
    // both sockets.
    co_await (pipe(client, socket) || pipe(socket, client));
  }

  template <class Serve>
  net::awaitable<void> accept(local::acceptor& acceptor, std::shared_ptr<Run::State> run, Serve serve) {
    // Runs until the acceptor is closed, by ~Run or by a failed open_run. The run pointer it holds
    // keeps the acceptor alive meanwhile.
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      // Detached, so one slow connection does not keep others from being accepted.
      net::co_spawn(context, (this->*serve)(std::move(socket), run), net::detached);
    }
  }
};

Gateway::Gateway(GatewaySettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// Defined here, where Impl is a complete type, as unique_ptr needs for deleting it.
Gateway::~Gateway() = default;

const GatewaySettings& Gateway::settings() const { return impl_->settings; }

Gateway::Run::Run(Gateway& gateway, std::shared_ptr<State> state) : gateway_(gateway), state_(std::move(state)) {}

Gateway::Run::~Run() {
  // Closed on the gateway's thread, which owns the acceptors; waited for, so no accept outlives the run.
  std::promise<void> done;
  // Must not be reached on the gateway's own thread: the wait below would block the thread that
  // has to run this handler.
  net::post(gateway_.impl_->context, [&] {
    boost::system::error_code ignored;
    if (state_->model) state_->model->close(ignored);
    if (state_->egress) state_->egress->close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

// Returns a copy taken under the lock, as connections may be adding to the tally meanwhile.
RunTally Gateway::Run::tally() const {
  std::lock_guard lock(state_->mutex);
  return state_->tally;
}

fs::path Gateway::Run::model_socket() const { return state_->dir / "model.sock"; }
fs::path Gateway::Run::egress_socket() const { return state_->dir / "egress.sock"; }

// Prepares the directory on the caller's thread, creates both sockets on the gateway's thread, and
// returns after they listen, so the build can connect at once. Throws when any step fails.
std::unique_ptr<Gateway::Run> Gateway::open_run(const fs::path& dir, std::optional<double> budget_usd,
                                                std::optional<std::pair<uid_t, gid_t>> owner,
                                                std::optional<std::string> api_key) {
  auto state = std::make_shared<Run::State>();
  state->budget = budget_usd;
  // A key given for the run replaces the configured one, even if it is empty.
  state->api_key = api_key ? std::move(*api_key) : impl_->settings.api_key;
  state->dir = dir;
  // A directory that already exists is used again.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error(fmt::format("cannot make {}: {}", dir.string(), std::strerror(errno)));
  // Bound through the directory's descriptor: the socket's full path may be longer than a socket
  // address holds.
  const int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", dir.string(), std::strerror(errno)));
  // Closes the descriptor on each way out, the exceptions below included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir_fd};
  std::promise<void> done;
  // Capturing by reference works because this function waits for done before its locals go away.
  net::post(impl_->context, [&] {
    try {
      for (auto [slot, name] : {std::pair{&state->model, "model.sock"}, std::pair{&state->egress, "egress.sock"}}) {
        // The name is unlinked before binding, since bind fails on a path that already exists,
        // such as a socket left by an earlier run.
        const std::string via = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
        ::unlink(via.c_str());
        slot->emplace(impl_->context);
        (*slot)->open();
        (*slot)->bind(local::endpoint(via));
        (*slot)->listen();
        // With an owner given, mode 0600 lets that user connect and keeps other unprivileged users
        // out.
        if (owner && (::chown(via.c_str(), owner->first, owner->second) != 0 || ::chmod(via.c_str(), 0600) != 0))
          throw std::runtime_error(fmt::format("cannot hand {} to the build: {}", name, std::strerror(errno)));
      }
      // The empty path with AT_EMPTY_PATH names the directory behind the descriptor itself; plain
      // fchown does not work on one opened with O_PATH.
      if (owner && ::fchownat(dir_fd, "", owner->first, owner->second, AT_EMPTY_PATH) != 0)
        throw std::runtime_error(fmt::format("cannot hand {} to the build: {}", dir.string(), std::strerror(errno)));
      // Accepting starts once both sockets are ready and handed over, so a failure above leaves no
      // loop running.
      net::co_spawn(impl_->context, impl_->accept(*state->model, state, &Impl::serve_model), net::detached);
      net::co_spawn(impl_->context, impl_->accept(*state->egress, state, &Impl::serve_egress), net::detached);
      done.set_value();
    } catch (...) {
      // Closes whatever was opened and hands the exception to the waiting caller, so it does not
      // escape into the gateway's thread.
      boost::system::error_code ignored;
      if (state->model) state->model->close(ignored);
      if (state->egress) state->egress->close(ignored);
      done.set_exception(std::current_exception());
    }
  });
  try {
    done.get_future().get();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("cannot serve the build's sockets in {}: {}", dir.string(), e.what()));
  }
  return std::unique_ptr<Run>(new Run(*this, std::move(state)));
}

// Gathers the gateway's settings from the environment and the configuration. A policy that does
// not parse leaves the default one in the result, so the caller must look at error before using
// it.
GatewaySettings gateway_settings(std::string& error) {
  GatewaySettings s;
  const config::Settings& settings = config::get_settings();
  // A variable set to nothing counts as unset and keeps the default base URL.
  if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base && *base) s.upstream = base;
  while (s.upstream.size() > 1 && s.upstream.back() == '/') s.upstream.pop_back();
  // The model key is the agent's own variable: from the environment only, as the agent reads it.
  if (const char* key = std::getenv("ANTHROPIC_API_KEY")) s.api_key = key;
  if (auto policy = parse_policy(settings.build_egress, settings.build_egress_allow, error)) s.policy = std::move(*policy);
  return s;
}

// Creates the process's one gateway at the first call, under a lock so that two threads cannot
// both do it. If that throws, the pointer stays empty and the next call tries again; once it has
// succeeded, later changes to the settings have no effect on it.
Gateway& agent_gateway() {
  static std::mutex mutex;
  static std::unique_ptr<Gateway> gateway;
  std::lock_guard lock(mutex);
  if (!gateway) {
    std::string error;
    GatewaySettings settings = gateway_settings(error);
    if (!error.empty()) throw std::runtime_error(error);
    gateway = std::make_unique<Gateway>(std::move(settings));
  }
  return *gateway;
}

}  // namespace quorvane::agent::egress

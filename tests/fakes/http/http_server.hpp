// A loopback HTTP/1.1 server for tests and the local stand-in stack: binds 127.0.0.1 on a free port,
// optionally speaks TLS, answers each request through an asynchronous handler (which may delay),
// records every request and counts connections. Keep-alive is honoured.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/tls/test_ca.hpp"
#include "quorvane/json/json.hpp"
#include "support/scoped_env.hpp"

namespace quorvane::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // the target's path, still percent-encoded
  std::string query;   // the target's query without "?", still percent-encoded
  Fields headers;      // in the order received
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // Decoded query parameters in order ("+" read as a space).
  Fields params() const;
  Json json() const;
};

struct HttpResponse {
  unsigned status = 200;
  Fields headers;
  std::string body;
  // Written verbatim instead of the fields above (for malformed or cut-short replies).
  std::optional<std::string> raw;
  // After writing, keep the connection open and silent until the client goes away.
  bool stall = false;
  // After writing, close the connection (even when the reply announced keep-alive).
  bool close_after = false;

  static HttpResponse json(unsigned status, const Json& body);
  static HttpResponse text(unsigned status, std::string body);
};

using Handler = std::function<boost::asio::awaitable<HttpResponse>(const HttpRequest&)>;

struct HttpServerOptions {
  std::optional<TlsIdentity> tls;
  // Accept connections and never read or answer anything on them.
  bool never_answer = false;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, Handler handler, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;
  unsigned short port() const;

  std::vector<HttpRequest> requests() const;
  std::size_t connections() const;
  // Stops accepting and closes every open connection.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The same server on an io_context of its own, run on a background thread (for tests of whole
// processes and for the stand-in stack). The handler runs on that thread.
class BackgroundHttpServer {
 public:
  explicit BackgroundHttpServer(Handler handler, HttpServerOptions options = {});
  ~BackgroundHttpServer();
  BackgroundHttpServer(const BackgroundHttpServer&) = delete;
  BackgroundHttpServer& operator=(const BackgroundHttpServer&) = delete;

  std::string url() const;
  unsigned short port() const;
  std::vector<HttpRequest> requests() const;
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using ScopedEnv = testing::ScopedEnv;

}  // namespace quorvane::fakes

// Asynchronous HTTP/1.1 client for the one event loop: http and https (peer verified against the
// system store, SNI, host-name check), JSON bodies, percent-encoded query parameters, custom headers,
// a time-out per network step (resolve and connect, each read, each write) and four steps' worth for the
// whole request, reply bodies up to a size limit, redirects never followed.
// `fetch` opens a fresh connection per request; `Pool` keeps keep-alive connections per object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvane/json/json.hpp"

namespace quorvane::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;      // absolute http(s) URL; a query already in it is kept before `query`
  Fields query;         // appended in order, percent-encoded
  Fields headers;       // sent as given, in order
  std::optional<std::string> body;
  // For each network step (name resolution and connect, TLS handshake, write, each read); the whole
  // request ends within four times this.
  std::chrono::milliseconds timeout{30000};
  // Longest reply body accepted; a longer one is a ProtocolError.
  std::size_t max_body = 8u * 1024u * 1024u;

  // Sets the body to the compact JSON text of `value` and Content-Type to application/json.
  Request& json(const Json& value);
};

struct Response {
  unsigned status = 0;
  Fields headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // Parses the body as JSON; throws ProtocolError when it is not JSON.
  Json json() const;
};

// Every failure of a request; the text never contains the URL's query string.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ConnectError : public Error { public: using Error::Error; };   // name resolution, refused, reset
class TlsError : public Error { public: using Error::Error; };       // handshake, certificate
class TimeoutError : public Error { public: using Error::Error; };   // a step took longer than the time-out
class ProtocolError : public Error { public: using Error::Error; };  // malformed reply, bad URL, closed client

// One request on a fresh connection, closed afterwards whatever the outcome.
boost::asio::awaitable<Response> fetch(Request request);

// Keep-alive connections, reused across requests to the same scheme, host and port.
class Pool {
 public:
  explicit Pool(boost::asio::any_io_executor executor);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::awaitable<Response> request(Request request);

  // Closes every pooled connection; later requests fail with ProtocolError.
  void close();

  // Connections opened so far (for tests and benchmarks).
  std::size_t connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The URL without its query and fragment, for error texts and logs.
std::string redact_url(std::string_view url);

// What a client's probe of its peer found, as an operator's pre-flight shows it: one line, and what to
// do about it when it is not ok. A probe changes nothing on the peer.
struct Probe {
  enum class Verdict { ok, fail, skip };
  Verdict verdict = Verdict::ok;
  std::string detail;
  std::string fix;

  static Probe ok(std::string detail) { return {Verdict::ok, std::move(detail), {}}; }
  static Probe fail(std::string detail, std::string fix) { return {Verdict::fail, std::move(detail), std::move(fix)}; }
  static Probe skip(std::string detail) { return {Verdict::skip, std::move(detail), {}}; }
};

// "check {variable} and that this machine can reach it (DNS, firewall, proxy)": the fix for a peer
// that did not answer.
inline std::string network_fix(std::string_view variable) {
  return "check " + std::string(variable) + " and that this machine can reach it (DNS, firewall, proxy)";
}

}  // namespace quorvane::http

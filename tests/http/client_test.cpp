/*
 * Runs the HTTP client against servers living in the same process and checks both ends: the
 * Response or typed error that comes out, and what the server recorded. A typical test puts an
 * HttpServer on an io_context and drives fetch on that same context through run_fetch, so client
 * and server take turns on it. The pool tests send several requests through one Pool to see
 * connections reused. HttpsTest adds a test CA, trusted through an environment variable. The
 * environment, resolver delay and page release outlast a request, so a test changing one must put
 * it back.
 */
#include "quorvane/http/client.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/http/resolve.hpp"
#include "quorvane/http/tls.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::http {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;

// Replies at once with the same 200 whatever the request holds, so what the client sent has to be
// read from server.requests().
net::awaitable<HttpResponse> echo_ok(const HttpRequest&) {
  co_return HttpResponse::json(200, Json{{"ok", true}});
}

// Takes the request by value, so a test can send the same Request twice. An exception thrown
// inside fetch comes out of this call, which the try blocks and EXPECT_THROW checks below rely on.
Response run_fetch(net::io_context& io, Request request) {
  return testing::run(io, fetch(std::move(request)));
}

TEST(HttpFetch, SendsMethodTargetQueryHeadersAndBodyAsGiven) {
  net::io_context io;
  HttpServer server(io, echo_ok);
  Request request;
  request.method = "POST";
  // The URL brings a query of its own, so the pairs in request.query have to be joined to it. The
  // server must decode fixed first and then name, lang and odd in the order given.
  request.url = server.url() + "/api/v1/items?fixed=1";
  request.query = {{"name", "two words"}, {"lang", "café"}, {"odd", "a+b&c=d"}};
  request.headers = {{"X-Agent-Key", ""}, {"X-Trace", "abc"}};
  request.json(Json{{"zeta", 1}, {"alpha", "é"}, {"mid", Json::array({"x"})}});

  const auto response = run_fetch(io, request);

  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.json(), (Json{{"ok", true}}));
  // ASSERT rather than EXPECT, because front() on an empty list would be undefined behaviour.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto seen = server.requests().front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/items");
  EXPECT_EQ(seen.params(),
            (fakes::Fields{{"fixed", "1"}, {"name", "two words"}, {"lang", "café"}, {"odd", "a+b&c=d"}}));
  // No raw space and no raw lead byte of é may be left in the target. In UTF-8 é is C3 A9, so it
  // has to show up as the caf%C3%A9 of the next check.
  EXPECT_EQ(seen.target.find_first_of(" \x80\xc3"), std::string::npos) << seen.target;
  EXPECT_NE(seen.target.find("caf%C3%A9"), std::string::npos) << seen.target;
  EXPECT_EQ(seen.header("X-Agent-Key"), std::optional<std::string>(""));
  EXPECT_EQ(seen.header("X-Trace"), std::optional<std::string>("abc"));
  EXPECT_EQ(seen.header("Content-Type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // Compared byte for byte: members keep the order in which they were added (zeta before alpha),
  // separators are followed by a space, and é is written as an ASCII escape.
  EXPECT_EQ(seen.body, R"({"zeta": 1, "alpha": "\u00e9", "mid": ["x"]})");
}

TEST(HttpFetch, KeepsADoubleSlashFromARootWithATrailingSlash) {
  net::io_context io;
  HttpServer server(io, echo_ok);
  Request request;
  // The root plus "//api" must reach the server with both slashes. A client that normalised the
  // path would send "/api/v1/heartbeat" and fail the comparison.
  request.url = server.url() + "//api/v1/heartbeat";
  run_fetch(io, request);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target, "//api/v1/heartbeat");
}

TEST(HttpFetch, ReturnsEveryStatusAsItIsAndNeverFollowsARedirect) {
  struct Case {
    unsigned status;
    Fields headers;
    std::string body;
  };
  // A followed redirect would show: the relative Location would bring a second request to this
  // server, and the absolute one would leave for port 1 instead of handing back the 301. The 204
  // case covers a status that has no body.
  const Case cases[] = {
      {404, {}, "missing"},
      {500, {}, "boom"},
      {302, {{"Location", "/elsewhere"}}, ""},
      {301, {{"Location", "http://127.0.0.1:1/"}}, ""},
      {204, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new context and server for each case keep the request count below at exactly 1. The
    // handler refers to c, which lives as long as this pass of the loop.
    net::io_context io;
    HttpServer server(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
      HttpResponse r = HttpResponse::text(c.status, c.body);
      for (const auto& h : c.headers) r.headers.push_back(h);
      co_return r;
    });
    Request request;
    request.url = server.url() + "/start";
    const auto response = run_fetch(io, request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(response.header(name), value);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(HttpFetch, OpensAFreshConnectionForEveryRequestAndAsksToCloseIt) {
  net::io_context io;
  HttpServer server(io, echo_ok);
  Request request;
  request.url = server.url() + "/x";
  run_fetch(io, request);
  run_fetch(io, request);
  // Two fetches of the same Request make two connections, since fetch keeps nothing open between
  // calls. Reuse is the business of Pool, tested further down.
  EXPECT_EQ(server.connections(), 2u);
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("Connection"), "close");
}

TEST(HttpFetch, ABodyThatIsNotJsonIsAProtocolError) {
  net::io_context io;
  HttpServer server(io, [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, "<html>hello</html>");
  });
  Request request;
  request.url = server.url() + "/";
  // The fetch itself must succeed, as it does not look at the body. Parsing happens in json(), so
  // that is where the ProtocolError comes from.
  const auto response = run_fetch(io, request);
  EXPECT_THROW(response.json(), ProtocolError);
}

// Each kind of failure raises its own type, and no text carries the query string.
TEST(HttpFetch, FailuresAreTypedAndNeverShowTheQuery) {
  enum class Kind { timeout, connect, protocol };
  struct Case {
    std::string name;
    fakes::HttpServerOptions options;
    std::function<HttpResponse()> reply;  // empty: the handler waits longer than the time-out
    Kind expected;
  };
  // A non-empty reply keeps the first case out of the handler's 2 s sleep, so its time-out has to
  // come from never_answer.
  const auto slow = [] { return HttpResponse{}; };
  std::vector<Case> cases;
  cases.push_back({"never answers", {.tls = std::nullopt, .never_answer = true}, slow, Kind::timeout});
  cases.push_back({"answers too late", {}, nullptr, Kind::timeout});
  cases.push_back({"stops in the middle of the body",
                   {},
                   [] {
                     HttpResponse r;
                     // The header promises 100 bytes but only the 11 of {"partial": follow. With
                     // stall the connection stays open, so the client waits for the other 89 until
                     // its read times out.
                     r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":";
                     r.stall = true;
                     return r;
                   },
                   Kind::timeout});
  cases.push_back({"closes in the middle of the body",
                   {},
                   [] {
                     HttpResponse r;
                     // The same 11 of 100 bytes, but now the peer closes. The client must report a
                     // lost connection and not return the short body as if it were complete.
                     r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"partial\":";
                     r.close_after = true;
                     return r;
                   },
                   Kind::connect});
  cases.push_back({"closes without a reply",
                   {},
                   [] {
                     HttpResponse r;
                     r.raw = "";
                     r.close_after = true;
                     return r;
                   },
                   Kind::connect});
  cases.push_back({"speaks something else",
                   {},
                   [] {
                     HttpResponse r;
                     // These bytes do not form an HTTP status line, so the error is a
                     // ProtocolError even though the peer closes the connection as well.
                     r.raw = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
                     r.close_after = true;
                     return r;
                   },
                   Kind::protocol});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    HttpServer server(
        io,
        [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
          if (!c.reply) {
            // Far longer than the 150 ms time-out set below, so the client has given up before
            // this reply is ready.
            co_await async::sleep_exactly(2s);
            co_return HttpResponse{};
          }
          co_return c.reply();
        },
        c.options);
    Request request;
    request.url = server.url() + "/path?token=SECRET";
    // One secret sits in the URL and one in request.query, as the two reach the final target by
    // different ways. SECRET2 contains SECRET, so a single search of the error text covers both.
    request.query = {{"api_key", "SECRET2"}};
    request.timeout = 150ms;
    // Catching the base class Error lets the text checks run for all the kinds. The pointer form
    // of dynamic_cast then gives null for a wrong type, so the mismatch is reported together with
    // the text.
    try {
      run_fetch(io, request);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_NE(text.find("/path"), std::string::npos) << text;
      switch (c.expected) {
        case Kind::timeout:
          EXPECT_NE(dynamic_cast<const TimeoutError*>(&e), nullptr) << text;
          break;
        case Kind::connect:
          EXPECT_NE(dynamic_cast<const ConnectError*>(&e), nullptr) << text;
          break;
        case Kind::protocol:
          EXPECT_NE(dynamic_cast<const ProtocolError*>(&e), nullptr) << text;
          break;
      }
    }
  }
}

TEST(HttpFetch, TheTimeOutAppliesToEachReadNotToTheWholeReply) {
  net::io_context io;
  // Each chunk arrives well within the time-out; together they take longer than it.
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 lets the system pick a free port, which has to be read back before the URL
  // can be built.
  const auto port = acceptor.local_endpoint().port();
  // The lambda is passed uncalled, so co_spawn keeps the closure, and with it the captured
  // references, for as long as the coroutine runs.
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto socket = co_await acceptor.async_accept(net::use_awaitable);
        char buffer[4096];
        co_await socket.async_read_some(net::buffer(buffer), net::use_awaitable);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
        co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
        // Five bytes at 80 ms each take about 400 ms, more than the 300 ms time-out, while a
        // single read waits only about 80 ms. The overall limit of four steps, 1200 ms, is not
        // reached either.
        for (const char c : std::string("hello")) {
          co_await async::sleep_exactly(80ms);
          co_await net::async_write(socket, net::buffer(&c, 1), net::use_awaitable);
        }
        // Holds the socket open for longer than the time-out after the last byte. The client must
        // finish by counting the 5 bytes of Content-Length; one that waited for the peer to close
        // would time out.
        co_await async::sleep_exactly(400ms);
      },
      net::detached);
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/slow";
  request.timeout = 300ms;
  EXPECT_EQ(run_fetch(io, request).body, "hello");
}

// A peer that drips its reply a byte at a time, each well within the step time-out, still ends the
// request by its overall deadline (four steps).
TEST(HttpFetch, ADrippingPeerCannotHoldTheRequest) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Set by the completion handler once the peer's coroutine has ended, which happens when its
  // write throws after the client has closed the socket.
  bool peer_done = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto socket = co_await acceptor.async_accept(net::use_awaitable);
        char buffer[4096];
        co_await socket.async_read_some(net::buffer(buffer), net::use_awaitable);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
        co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
        // Until the client gives up and the write fails.
        for (;;) {
          co_await async::sleep_exactly(40ms);
          co_await net::async_write(socket, net::buffer("x", 1), net::use_awaitable);
        }
      },
      [&](std::exception_ptr) { peer_done = true; });
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/drip";
  // Four steps of 200 ms give the 800 ms named in the expected text. A byte every 40 ms keeps each
  // read well inside its step, and in 800 ms only about 20 of the promised 1000000 bytes arrive,
  // so the overall deadline is what ends the request.
  request.timeout = 200ms;
  try {
    testing::run(io, fetch(request), 10s);
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 800 ms in all, reading the reply"), std::string::npos)
        << e.what();
  }
  // Lets the peer run into its failed write before the locals it refers to go away. It also shows
  // that the client really dropped the connection after timing out.
  testing::run_until(io, peer_done, 5s);
}

// Reply bodies are accepted up to the request's limit (8 MiB unless lowered).
TEST(HttpFetch, ABodyAboveTheLimitIsAProtocolError) {
  net::io_context io;
  // One MiB more than the default limit. The handler refers to this string, so it is declared
  // before the server and outlives it.
  const std::string big(9 * 1024 * 1024, 'b');
  HttpServer server(io, [&](const HttpRequest& r) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(200, r.target == "/big" ? big : std::string(2000, 's'));
  });
  struct Case {
    std::string path;
    std::size_t max_body;
    bool accepted;
  };
  // The limit is inclusive: 2000 bytes are refused at 1000 and accepted at exactly 2000. The first
  // case takes the default from a fresh Request, so it tests whatever limit callers get without
  // setting one.
  const std::vector<Case> cases = {
      {"/big", Request{}.max_body, false}, {"/small", 1000, false}, {"/small", 2000, true}};
  // The cases share one server, so the accepted request at the end also shows that refusing a body
  // halfway leaves the server able to answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_body));
    Request request;
    request.url = server.url() + c.path;
    request.max_body = c.max_body;
    if (c.accepted) {
      EXPECT_EQ(run_fetch(io, request).body.size(), 2000u);
    } else {
      try {
        run_fetch(io, request);
        ADD_FAILURE() << "no error";
      } catch (const ProtocolError& e) {
        EXPECT_NE(std::string(e.what()).find("larger than the client accepts"), std::string::npos) << e.what();
      }
    }
  }
}

// A name server that never answers costs no more than the connect time-out; the lookup is left behind.
TEST(HttpFetch, NameResolutionCountsAgainstTheConnectTimeOut) {
  net::io_context io;
  HttpServer server(io, echo_ok);
  detail::set_resolve_delay_for_tests(10s);
  Request request;
  // A name instead of server.url(), which holds a literal address: the client has to go through
  // the resolver for the delay to matter.
  request.url = "http://localhost:" + std::to_string(server.port()) + "/x";
  request.timeout = 200ms;
  const auto start = std::chrono::steady_clock::now();
  try {
    run_fetch(io, request);
    ADD_FAILURE() << "no error";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("timed out after 200 ms connecting"), std::string::npos) << e.what();
  }
  // The bound lies well above the 200 ms time-out and well below the 10 s delay, so passing it
  // means that the client did not wait for the lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The delay belongs to no request or context, so it has to go back to zero before the next
  // lookup, here and in the tests that follow.
  detail::set_resolve_delay_for_tests(0ms);
  EXPECT_EQ(run_fetch(io, request).status, 200u) << "a name that resolves in time still works";
}

TEST(HttpFetch, ARefusedConnectionIsAConnectError) {
  net::io_context io;
  unsigned short port = 0;
  {
    // Borrows a free port from the system. The inner block destroys the acceptor before the
    // request starts, so nothing listens on that port any more.
    net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x?key=SECRET";
  try {
    run_fetch(io, request);
    ADD_FAILURE() << "no error";
  } catch (const ConnectError& e) {
    EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
  }
}

TEST(HttpFetch, BadRequestsFailBeforeAnyConnection) {
  // There is no server here. The last two URLs are well formed, so going as far as connecting to
  // port 1 would end in another type of error; a ProtocolError shows that the headers were checked
  // first. A CR LF in a name or value would otherwise end the header line and begin a new one.
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"ftp://127.0.0.1/file", {}},
      {"not a url", {}},
      {"http:///no-host", {}},
      {"http://127.0.0.1:1/", {{"Bad\r\nHeader", "x"}}},
      {"http://127.0.0.1:1/", {{"X-Injected", "a\r\nEvil: 1"}}},
  };
  for (const auto& [url, headers] : cases) {
    SCOPED_TRACE(url);
    net::io_context io;
    Request request;
    request.url = url;
    request.headers = headers;
    EXPECT_THROW(run_fetch(io, request), ProtocolError);
  }
}

TEST(HttpRedact, DropsQueryFragmentAndCredentials) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // The URL is cut at the first ? or #, and credentials are looked for only in the host part:
  // user:pw@ goes and port 8443 stays, while the @ in the path /a@b is kept.
  const Case cases[] = {
      {"https://h.example/api/v1/x?name=a&key=b", "https://h.example/api/v1/x"},
      {"https://h.example/p#frag?x", "https://h.example/p"},
      {"https://user:pw@h.example:8443/p?q", "https://h.example:8443/p"},
      {"http://h.example", "http://h.example"},
      {"http://h.example/a@b", "http://h.example/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.expected);
  }
}

// ---- TLS against a CA made here ----

class HttpsTest : public ::testing::Test {
 protected:
  // Built on first use and shared by the fixture's tests. Servers get their own certificates from
  // it through issue().
  static fakes::TestCa& ca() {
    static fakes::TestCa instance;
    return instance;
  }
  HttpsTest() : ca_file_(ca().write_cert(dir_.path())), env_("SSL_CERT_FILE", ca_file_.string()) {}

  // The order of these members matters. The CA file is written into dir_ and env_ is built from
  // its path, so they must be declared in this sequence; destruction runs backwards, so the
  // variable is dealt with before the directory goes.
  testing::TempDir dir_;
  std::filesystem::path ca_file_;
  fakes::ScopedEnv env_;
};

TEST_F(HttpsTest, TalksToAServerWhoseCertificateTheStoreTrusts) {
  net::io_context io;
  HttpServer server(io, echo_ok, {.tls = ca().issue(), .never_answer = false});
  // rfind with position 0 can match only at the start, so this is a prefix test. It makes sure
  // that the server really speaks TLS before the rest is taken as proof of anything.
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  Request request;
  request.url = server.url() + "/secure";
  request.query = {{"q", "v"}};
  const auto response = run_fetch(io, request);
  EXPECT_EQ(response.status, 200u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests().front().target, "/secure?q=v");
}

// Without SSL_CERT_FILE, a certificate directory with hashed entries is the whole trust store: the CA is
// found there by its subject hash. A directory without such entries leaves OpenSSL's default (the
// system bundle, which does not know this CA).
TEST_F(HttpsTest, TrustsACertificateDirectoryByHash) {
  // The memory BIO reads the PEM text where it lies and is not needed once the certificate has
  // been parsed.
  BIO* bio = BIO_new_mem_buf(ca().cert_pem().data(), static_cast<int>(ca().cert_pem().size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char hash[16];
  // OpenSSL finds a CA in a directory by file name: the subject hash as eight hex digits, a dot
  // and a counter that starts at 0. That makes 10 characters and the terminator, which fit into
  // the 16 bytes.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
  X509_free(cert);

  struct Case {
    std::string name, file;
    bool trusted;
  };
  // Both cases store the same PEM text. The file name alone decides whether the lookup finds it.
  const Case cases[] = {{"hashed", hash, true}, {"not hashed", "test-ca.pem", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir certs;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a handshake can look for it.
    std::ofstream(certs.path() / c.file) << ca().cert_pem();
    // The fixture has pointed SSL_CERT_FILE at the CA. Left in place, it would make the CA trusted
    // in both cases and hide what the directory does.
    fakes::ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    fakes::ScopedEnv dir("SSL_CERT_DIR", certs.path().string());
    net::io_context io;
    HttpServer server(io, echo_ok, {.tls = ca().issue(), .never_answer = false});
    Request request;
    request.url = server.url() + "/";
    if (c.trusted) {
      EXPECT_EQ(run_fetch(io, request).status, 200u);
    } else {
      EXPECT_THROW(run_fetch(io, request), TlsError);
    }
  }
}

TEST_F(HttpsTest, UsesTheHostNameForSniAndTheCheck) {
  net::io_context io;
  // The certificate is issued for the name alone, so the handshake passes only if the client
  // checks it against the host in the URL and not against the address it connected to.
  HttpServer server(io, echo_ok, {.tls = ca().issue({"localhost"}), .never_answer = false});
  Request request;
  request.url = "https://localhost:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(run_fetch(io, request).status, 200u);
}

TEST_F(HttpsTest, RefusesCertificatesItCannotTrust) {
  fakes::TestCa stranger("Stranger CA");
  struct Case {
    std::string name;
    fakes::TlsIdentity identity;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"signed by an unknown CA", stranger.issue(), "127.0.0.1"},
      {"issued for another name", ca().issue({"other.example"}), "localhost"},
      {"issued for another address", ca().issue({"localhost", "10.1.2.3"}), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    HttpServer server(io, echo_ok, {.tls = c.identity, .never_answer = false});
    Request request;
    request.url = "https://" + c.host + ":" + std::to_string(server.port()) + "/?secret=1";
    try {
      run_fetch(io, request);
      ADD_FAILURE() << "the certificate was accepted";
    } catch (const TlsError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    // The handshake fails before any HTTP is sent, so the request, with its query, never reaches a
    // server that could not prove who it is.
    EXPECT_TRUE(server.requests().empty());
  }
}

// Resident kB of libcrypto's mappings that are never written (its code and constant data).
long libcrypto_read_only_kb() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool counted = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    // In smaps a mapping's first line is followed by "Key: value" lines, so counted remembers
    // whether the latest mapping qualifies. First lines have a dash before the first space and the
    // first colon after it; in "Rss: 812 kB" the colon comes first. From that line stol skips the
    // blanks, reads 812 and stops at the unit.
    if (line.rfind("Rss:", 0) == 0) {
      if (counted) kb += std::stol(line.substr(4));
    } else if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      // A mapping's first line: "start-end perms offset dev inode path".
      std::istringstream fields(line);
      std::string range, perms;
      fields >> range >> perms;
      counted = perms.size() == 4 && perms[0] == 'r' && perms[1] != 'w' && line.find("libcrypto.so") != std::string::npos;
    }
  }
  return kb;
}

// Once on, the end of the last TLS request in progress leaves the TLS libraries' clean pages out of the
// process; they come back on the next use, and peers are verified exactly as before.
TEST_F(HttpsTest, ReleasesTheTlsLibrariesPagesOnceNoRequestNeedsThemAndStillVerifiesPeers) {
  // Page release applies to the whole process. A destructor turns it off again even when an ASSERT
  // leaves the test early.
  struct Off {
    ~Off() { tls::release_pages_after_use(false); }
  } off;
  const auto fetch_from = [](const fakes::TlsIdentity& identity) {
    net::io_context io;
    HttpServer server(io, echo_ok, {.tls = identity, .never_answer = false});
    Request request;
    request.url = server.url() + "/";
    return run_fetch(io, request).status;
  };
  // The first request brings libcrypto's pages into memory, so that kept measures a library in
  // use.
  ASSERT_EQ(fetch_from(ca().issue()), 200u);
  const long kept = libcrypto_read_only_kb();
  // Without libcrypto.so among the mappings the sum would be 0, and the comparison with kept / 2
  // below would mean nothing.
  ASSERT_GT(kept, 256);

  tls::release_pages_after_use();
  long during = 0;
  {
    // While other exists, the end of the inner fetch is not the end of the last user, so during
    // must not fall below kept. Leaving the block destroys it, and after is measured when the
    // pages should be gone.
    tls::InUse other;  // another request still in progress
    EXPECT_EQ(fetch_from(ca().issue()), 200u);
    during = libcrypto_read_only_kb();
  }
  const long after = libcrypto_read_only_kb();
  EXPECT_GE(during, kept);
  EXPECT_LT(after, kept / 2) << "resident kB of libcrypto's code and constants: " << kept << " before, " << after
                             << " after the release";

  fakes::TestCa stranger("Stranger CA");
  EXPECT_THROW(fetch_from(stranger.issue()), TlsError);
  // Dropping the pages by hand must have something to drop, and the fetch after it shows that the
  // code and constants are loaded again on demand.
  EXPECT_GT(tls::release_library_pages(), 0u);
  EXPECT_EQ(fetch_from(ca().issue()), 200u);
}

TEST_F(HttpsTest, APlainServerBehindAnHttpsUrlIsATlsError) {
  net::io_context io;
  // This server has no TLS identity, so it cannot answer the client's handshake. The outcome must
  // be a TlsError, not a time-out or a parse error.
  HttpServer server(io, echo_ok);
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  request.timeout = 2s;
  EXPECT_THROW(run_fetch(io, request), TlsError);
}

// ---- Pool ----

TEST(HttpPool, ReusesOneConnectionPerHost) {
  net::io_context io;
  HttpServer first(io, echo_ok);
  HttpServer second(io, echo_ok);
  Pool pool(io.get_executor());
  // The closure is a temporary that lasts until the end of this whole expression. The coroutine
  // uses its captures and is driven to its end within the same expression, so they stay valid.
  testing::run(io, [&]() -> net::awaitable<void> {
    // The two hosts alternate, so a pool that remembered just the latest connection would open
    // six. Six requests over two connections show one kept for each host.
    for (int i = 0; i < 3; ++i) {
      Request request;
      request.url = first.url() + "/n";
      request.query = {{"i", std::to_string(i)}};
      EXPECT_EQ((co_await pool.request(request)).status, 200u);
      Request other;
      other.url = second.url() + "/m";
      EXPECT_EQ((co_await pool.request(other)).status, 200u);
    }
  }());
  EXPECT_EQ(first.connections(), 1u);
  EXPECT_EQ(second.connections(), 1u);
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_EQ(pool.connections_opened(), 2u);
}

TEST(HttpPool, OpensANewConnectionWhenTheServerClosedTheOldOne) {
  struct Case {
    std::string name;
    HttpResponse reply;
  };
  HttpResponse announced = HttpResponse::text(200, "bye");
  announced.headers.emplace_back("Connection", "close");
  HttpResponse silent = HttpResponse::text(200, "bye");
  // Same reply, but no header announces the close. The pool has to find out for itself that the
  // kept connection is dead.
  silent.close_after = true;
  const std::vector<Case> cases = {{"Connection: close", announced}, {"closed without notice", silent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    HttpServer server(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return c.reply; });
    Pool pool(io.get_executor());
    testing::run(io, [&]() -> net::awaitable<void> {
      for (int i = 0; i < 2; ++i) {
        Request request;
        request.url = server.url() + "/";
        EXPECT_EQ((co_await pool.request(request)).body, "bye");
        // Let the peer's close arrive before the next request.
        co_await async::sleep_exactly(20ms);
      }
    }());
    EXPECT_EQ(server.connections(), 2u);
    // Each of the two requests reached the server exactly once, the second over a new connection.
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// The peer drops a kept-alive connection just as the next request arrives on it.
TEST(HttpPool, RepeatsOnlySafeRequestsThatAStaleConnectionSwallowed) {
  struct Case {
    std::string method;
    bool repeated;
  };
  // GET and PUT can be repeated without changing the result. POST and PATCH may already have taken
  // effect when the connection broke, so the caller gets the error instead.
  const Case cases[] = {{"GET", true}, {"PUT", true}, {"POST", false}, {"PATCH", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    net::io_context io;
    std::size_t count = 0;
    HttpServer server(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
      HttpResponse reply = HttpResponse::text(200, "ok");
      // The second request to arrive is recorded and then dropped without a reply. For GET that
      // means request 1 on connection 1, request 2 lost there, and request 3 as the repeat on
      // connection 2: three requests, two connections.
      if (++count == 2) {
        reply.raw = "";
        reply.close_after = true;
      }
      co_return reply;
    });
    Pool pool(io.get_executor());
    Request request;
    request.method = c.method;
    request.url = server.url() + "/r";
    EXPECT_EQ(testing::run(io, pool.request(request)).body, "ok");
    if (c.repeated) {
      EXPECT_EQ(testing::run(io, pool.request(request)).body, "ok");
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.connections(), 2u);
    } else {
      EXPECT_THROW(testing::run(io, pool.request(request)), ConnectError);
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

TEST(HttpPool, AClosedPoolRefusesRequests) {
  net::io_context io;
  HttpServer server(io, echo_ok);
  Pool pool(io.get_executor());
  Request request;
  request.url = server.url() + "/";
  EXPECT_EQ(testing::run(io, pool.request(request)).status, 200u);
  pool.close();
  EXPECT_THROW(testing::run(io, pool.request(request)), ProtocolError);
  // Still 1: the refused request did not open a new connection behind the closed pool.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpsTest, PoolReusesOneTlsConnection) {
  net::io_context io;
  HttpServer server(io, echo_ok, {.tls = ca().issue(), .never_answer = false});
  Pool pool(io.get_executor());
  testing::run(io, [&]() -> net::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Request request;
      request.url = server.url() + "/";
      EXPECT_EQ((co_await pool.request(request)).status, 200u);
    }
  }());
  // One connection also means one handshake for the three requests.
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
}  // namespace quorvane::http

namespace quorvane::http {
namespace {

// The background variant serves from a thread of its own, so a blocking client can use it too.
TEST(HttpFakes, BackgroundServerAnswersFromItsOwnThread) {
  fakes::BackgroundHttpServer server(
      [](const fakes::HttpRequest& r) -> boost::asio::awaitable<fakes::HttpResponse> {
        co_await async::sleep_exactly(std::chrono::milliseconds(20));
        co_return fakes::HttpResponse::text(201, "made " + r.body);
      });
  // This context drives the client alone. The server neither needs it nor sees it, so the 20 ms
  // sleep in the handler runs on the server's own thread.
  boost::asio::io_context io;
  Request request;
  request.method = "PUT";
  request.url = server.url() + "/thing";
  request.body = "x";
  const auto response = testing::run(io, fetch(request));
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.body, "made x");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
}  // namespace quorvane::http

/*
 * Drives the portfolio client and the free heartbeat function against an HTTP server run in the
 * test's own process, then checks what arrived there and how replies turn into results or errors.
 * A table pairs sample calls with the exact request they must produce, and several tests loop over
 * it with a fresh io_context, server and client per round, so that request and connection counts
 * start from zero. Client and server share one io_context, which testing::run drives until the
 * call has finished. Heartbeats and log lines must swallow failures without a log record; the
 * other operations must throw http::Error or one of its kinds.
 */
#include "agent/backend/portfolio_api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/http/client.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;

// Lookup, create and update compare their result with this whole object, so a client that drops or
// alters a field fails.
const Json RECORD = Json{{"id", "8d7c1f0e-1111-4222-8333-944445555666"}, {"name", "demo-skill"}};

// Answers by path suffix, so it also works when the root adds a second leading slash. Pending
// instructions need an array; the other operations get the single record.
net::awaitable<HttpResponse> record_reply(const HttpRequest& request) {
  if (request.path.ends_with("/pending-instructions")) {
    co_return HttpResponse::json(
        200, Json::array({Json{{"id", "p1"}, {"name", "a-skill"}, {"instruction", "x"}}}));
  }
  co_return HttpResponse::json(200, RECORD);
}

// One call of each operation, with what it must send.
struct Operation {
  // Shown in traces, and also used to select: the loops over raising operations skip names that
  // start with "send_heartbeat" or equal "post_log". Another swallowing operation must be added to
  // those conditions.
  std::string name;
  // Root and key are passed beside the client because send_heartbeat is a free function that takes
  // them itself. They are references, and captured bodies live in the stored closure, so the
  // arguments and the Operation must outlive the awaitable; the callers ensure this by running it
  // within the same full expression.
  std::function<net::awaitable<void>(PortfolioAPI&, const std::string& root, const std::string& key)> call;
  std::string method;
  std::string path;  // after the root
  // Compared with the parsed query as a whole; empty means that no parameter may be sent.
  fakes::Fields params;
  // Compared as text, so key order and spacing count. Absent means that the request body must be
  // empty.
  std::optional<std::string> body;
};

std::vector<Operation> operations() {
  Json create_body = Json::object();
  create_body["name"] = "demo-skill";
  create_body["title"] = "Demo";
  create_body["description"] = "";
  create_body["skill"] = "C++";
  create_body["tech_stack"] = Json::array();
  create_body["status"] = "building";
  Json update_body = Json::object();
  update_body["status"] = "failed";
  update_body["error_message"] = "boom";
  update_body["build_log"] = "log \u00e9";
  return {
      {"send_heartbeat",
       [](PortfolioAPI&, const std::string& root, const std::string& key) -> net::awaitable<void> {
         co_await send_heartbeat(root, key);
       },
       "POST",
       "/api/v1/heartbeat",
       {},
       R"({"component": "portfolio-agent"})"},
      {"send_heartbeat of a fleet instance",
       [](PortfolioAPI&, const std::string& root, const std::string& key) -> net::awaitable<void> {
         // The timeout comes before the instance id, so it has to be spelled out to pass "box-1".
         co_await send_heartbeat(root, key, std::chrono::seconds(10), "box-1");
       },
       "POST",
       "/api/v1/heartbeat",
       {},
       R"({"component": "portfolio-agent", "instance_id": "box-1"})"},
      {"lookup",
       [](PortfolioAPI& api, const std::string&, const std::string&) -> net::awaitable<void> {
         EXPECT_EQ(co_await api.lookup("demo-skill"), RECORD);
       },
       "GET",
       "/api/v1/portfolio/lookup",
       {{"name", "demo-skill"}},
       std::nullopt},
      {"create",
       [create_body](PortfolioAPI& api, const std::string&, const std::string&) -> net::awaitable<void> {
         EXPECT_EQ(co_await api.create(create_body), RECORD);
       },
       "POST",
       "/api/v1/portfolio",
       {},
       R"({"name": "demo-skill", "title": "Demo", "description": "", "skill": "C++", "tech_stack": [], )"
       R"("status": "building"})"},
      {"update",
       [update_body](PortfolioAPI& api, const std::string&, const std::string&) -> net::awaitable<void> {
         EXPECT_EQ(co_await api.update("p-42", update_body), RECORD);
       },
       "PATCH",
       "/api/v1/portfolio/p-42",
       {},
       R"({"status": "failed", "error_message": "boom", "build_log": "log \u00e9"})"},
      {"pending_instructions",
       [](PortfolioAPI& api, const std::string&, const std::string&) -> net::awaitable<void> {
         const auto list = co_await api.pending_instructions();
         // EXPECT rather than ASSERT: a fatal assertion expands to a plain return, which a
         // coroutine may not contain.
         EXPECT_EQ(list.size(), 1u);
         EXPECT_EQ(list.at(0).at("instruction"), "x");
       },
       "GET",
       "/api/v1/portfolio/pending-instructions",
       {},
       std::nullopt},
      {"post_log",
       [](PortfolioAPI& api, const std::string&, const std::string&) -> net::awaitable<void> {
         co_await api.post_log("p-42", "Build started \u2713");
       },
       "POST",
       "/api/v1/portfolio/p-42/log",
       {},
       R"({"message": "Build started \u2713"})"},
  };
}

TEST(PortfolioAPI, EveryOperationSendsItsMethodPathQueryKeyAndBody) {
  // The empty key runs through the same checks: the request must still go out, with the same
  // method, path, query and body.
  for (const std::string key : {"agent-key-1", ""}) {
    for (const auto& op : operations()) {
      SCOPED_TRACE(op.name + " with key '" + key + "'");
      net::io_context io;
      HttpServer server(io, record_reply);
      PortfolioAPI api(server.url(), key);
      testing::run(io, op.call(api, server.url(), key));
      const auto requests = server.requests();
      // Fatal on purpose, since front() of an empty list is undefined.
      ASSERT_EQ(requests.size(), 1u);
      const auto& seen = requests.front();
      EXPECT_EQ(seen.method, op.method);
      EXPECT_EQ(seen.path, op.path);
      EXPECT_EQ(seen.params(), op.params);
      EXPECT_EQ(seen.header("X-Agent-Key"), key);
      if (op.body) {
        EXPECT_EQ(seen.body, *op.body);
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
      } else {
        EXPECT_EQ(seen.body, "");
      }
      EXPECT_EQ(server.connections(), 1u);
    }
  }
}

TEST(PortfolioAPI, ARootWithATrailingSlashGivesADoubleSlash) {
  for (const auto& op : operations()) {
    SCOPED_TRACE(op.name);
    net::io_context io;
    HttpServer server(io, record_reply);
    const auto root = server.url() + "/";
    PortfolioAPI api(root, "k");
    EXPECT_EQ(api.base(), root + "/api/v1");
    testing::run(io, op.call(api, root, "k"));
    ASSERT_EQ(server.requests().size(), 1u);
    // For the heartbeat, for example, the server sees "//api/v1/heartbeat".
    EXPECT_EQ(server.requests().front().path, "/" + op.path);
  }
}

TEST(PortfolioAPI, EveryCallOpensAConnectionOfItsOwn) {
  net::io_context io;
  HttpServer server(io, record_reply);
  PortfolioAPI api(server.url(), "k");
  // The closure is a temporary that lives until the end of this full expression, hence until run
  // returns. Creating the awaitable in an earlier statement would leave the coroutine with
  // dangling captures.
  testing::run(io, [&]() -> net::awaitable<void> {
    co_await api.lookup("a");
    co_await api.post_log("p", "m");
    co_await send_heartbeat(server.url(), "k");
    co_await api.pending_instructions();
  }());
  // Four calls, four connections: none is reused, even between calls on the same client.
  EXPECT_EQ(server.connections(), 4u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Connection"), "close");
}

TEST(PortfolioAPI, LookupPercentEncodesTheName) {
  const std::vector<std::string> names = {"my project skill", "caf\u00e9-\u65e5\u672c-skill", "a&b=c+d/e?f"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    net::io_context io;
    HttpServer server(io, record_reply);
    PortfolioAPI api(server.url(), "k");
    testing::run(io, api.lookup(name));
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.params(), (fakes::Fields{{"name", name}}));
    // The search starts at 5 to skip "name=", whose own equals sign is legitimate. After it no raw
    // separator or UTF-8 lead byte of these names may appear; as "+" is excluded too, a space has
    // to be percent-encoded.
    EXPECT_EQ(seen.query.find_first_of(" &=+/?\x80\xc3\xe6", 5), std::string::npos) << seen.query;
  }
}

TEST(PortfolioAPI, LookupOfAnUnknownNameIsAbsent) {
  net::io_context io;
  HttpServer server(io, [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    // The body is not JSON, so absence has to be decided from the status before any parsing.
    co_return HttpResponse::text(404, "not found");
  });
  PortfolioAPI api(server.url(), "k");
  EXPECT_EQ(testing::run(io, api.lookup("nobody-skill")), std::nullopt);
}

// The raising operations fail on every reply that is not a 2xx JSON reply (404 included, but for lookup).
TEST(PortfolioAPI, RaisingOperationsFailOnBadReplies) {
  struct Reply {
    std::string name;
    HttpResponse response;
  };
  HttpResponse redirect = HttpResponse::text(302, "");
  // Points back to the same server, so a followed redirect would show up as a second request.
  redirect.headers.emplace_back("Location", "/api/v1/elsewhere");
  const std::vector<Reply> replies = {
      {"500", HttpResponse::text(500, "Internal Server Error")},
      {"redirect", redirect},
      {"401 for a bad key", HttpResponse::json(401, Json{{"detail", "bad key"}})},
      {"200 that is not JSON", HttpResponse::text(200, "<html>ok</html>")},
  };
  for (const auto& reply : replies) {
    for (const auto& op : operations()) {
      if (op.name.starts_with("send_heartbeat") || op.name == "post_log") continue;
      SCOPED_TRACE(op.name + " on " + reply.name);
      net::io_context io;
      HttpServer server(
          io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return reply.response; });
      PortfolioAPI api(server.url(), "secret-key");
      // A try block instead of EXPECT_THROW because the message is examined too: error texts tend
      // to end up in logs, and the key must not appear in them.
      try {
        testing::run(io, op.call(api, server.url(), "secret-key"));
        ADD_FAILURE() << "no error";
      } catch (const http::Error& e) {
        EXPECT_EQ(std::string(e.what()).find("secret-key"), std::string::npos);
      }
      EXPECT_EQ(server.requests().size(), 1u);  // nothing retried, no redirect followed
    }
  }
  // A 404 means absent only for lookup.
  net::io_context io;
  HttpServer server(io, [](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::text(404, "nope");
  });
  PortfolioAPI api(server.url(), "k");
  EXPECT_THROW(testing::run(io, api.create(Json::object())), http::Error);
  EXPECT_THROW(testing::run(io, api.update("p", Json::object())), http::Error);
  EXPECT_THROW(testing::run(io, api.pending_instructions()), http::Error);
}

TEST(PortfolioAPI, RaisingOperationsTimeOutWhenTheBackendStopsAnswering) {
  struct Peer {
    std::string name;
    fakes::HttpServerOptions options;
    bool stall_mid_reply;
  };
  const std::vector<Peer> peers = {{"never answers", {.tls = std::nullopt, .never_answer = true}, false},
                                   {"stops during the reply", {}, true}};
  for (const auto& peer : peers) {
    for (const auto& op : operations()) {
      if (op.name.starts_with("send_heartbeat") || op.name == "post_log") continue;
      SCOPED_TRACE(op.name + ": " + peer.name);
      net::io_context io;
      HttpServer server(
          io,
          [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
            HttpResponse r;
            // Announces 50 bytes of body but carries only 7, so status and headers arrive in full.
            // The time limit must therefore cover reading the body, not just waiting for the reply
            // to begin.
            r.raw =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{\"id\": ";
            r.stall = true;
            co_return r;
          },
          peer.options);
      // The raising limit of 150 ms is the one under test, far below the 5 s given to run.
      PortfolioAPI api(server.url(), "k", BackendTimeouts{.raising = 150ms, .swallowing = 100ms});
      EXPECT_THROW(testing::run(io, op.call(api, server.url(), "k"), 5s), http::TimeoutError);
    }
  }
}

TEST(PortfolioAPI, HeartbeatAndLogLinesSwallowEveryFailureSilently) {
  unsigned short closed_port = 0;
  {
    net::io_context probe_io;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
    // leaving a port number on which nothing listens, so connecting is refused.
    net::ip::tcp::acceptor probe(probe_io, {net::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  struct Failure {
    std::string name;
    std::optional<HttpResponse> reply;  // no server at all when absent
    bool never_answer;
  };
  // "never answers" carries an empty reply only so that a server is started; an absent reply means
  // the closed port.
  const std::vector<Failure> failures = {
      {"refused", std::nullopt, false},
      {"never answers", HttpResponse{}, true},
      {"500", HttpResponse::text(500, "down"), false},
      {"401", HttpResponse::json(401, Json{{"detail", "bad key"}}), false},
      {"not JSON", HttpResponse::text(200, "<html>"), false},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    testing::ScopedCapture capture;
    net::io_context io;
    std::optional<HttpServer> server;
    std::string root = "http://127.0.0.1:" + std::to_string(closed_port);
    if (failure.reply) {
      server.emplace(
          io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return *failure.reply; },
          fakes::HttpServerOptions{.tls = std::nullopt, .never_answer = failure.never_answer});
      root = server->url();
    }
    PortfolioAPI api(root, "k", BackendTimeouts{.raising = 150ms, .swallowing = 100ms});
    EXPECT_NO_THROW(testing::run(
        io,
        [&]() -> net::awaitable<void> {
          // The heartbeat takes its limit as an argument, while post_log uses the client's
          // swallowing limit.
          co_await send_heartbeat(root, "k", 100ms);
          co_await api.post_log("p-1", "line");
        }(),
        5s));
    // Swallowed also means unlogged: the capture was set up before both calls and must hold
    // nothing.
    EXPECT_TRUE(capture->records().empty());
    if (server) {
      // One connection per call shows that both calls really reached the server and that neither
      // was retried.
      EXPECT_EQ(server->connections(), 2u);
    }
  }
}

TEST(PortfolioAPI, TheDefaultsComeFromTheEnvironment) {
  {
    fakes::ScopedEnv url("PROJECTS_API_URL", std::nullopt);
    fakes::ScopedEnv key("AGENT_API_KEY", std::nullopt);
    EXPECT_EQ(PortfolioAPI().base(), "https://projects.quorvane.io/api/v1");
  }
  net::io_context io;
  HttpServer server(io, record_reply);
  // The server has to exist first, since its address is the value; the client is built after both
  // variables are in place.
  fakes::ScopedEnv url("PROJECTS_API_URL", server.url());
  fakes::ScopedEnv key("AGENT_API_KEY", "from-env");
  PortfolioAPI api;
  testing::run(io, [&]() -> net::awaitable<void> {
    // Called without arguments, it must find the same root and key in the environment as the
    // client does.
    co_await send_heartbeat();
    co_await api.lookup("x");
  }());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v1/heartbeat");
  for (const auto& r : requests) EXPECT_EQ(r.header("X-Agent-Key"), "from-env");
}

TEST(PortfolioAPI, SpeaksHttpsToABackendTheStoreTrustsAndRefusesOthers) {
  static fakes::TestCa ca;
  fakes::TestCa stranger("Stranger CA");
  testing::TempDir dir;
  // OpenSSL's default verify paths honour this variable, so certificates issued by this CA verify
  // and the stranger's do not. It must be set before the first TLS connection below.
  fakes::ScopedEnv cert_file("SSL_CERT_FILE", ca.write_cert(dir.path()).string());

  net::io_context io;
  HttpServer trusted(io, record_reply, {.tls = ca.issue(), .never_answer = false});
  PortfolioAPI api(trusted.url(), "k");
  EXPECT_EQ(testing::run(io, api.lookup("demo-skill")), RECORD);

  HttpServer untrusted(io, record_reply, {.tls = stranger.issue(), .never_answer = false});
  PortfolioAPI other(untrusted.url(), "k");
  EXPECT_THROW(testing::run(io, other.lookup("demo-skill")), http::TlsError);
  testing::ScopedCapture capture;
  EXPECT_NO_THROW(testing::run(io, send_heartbeat(untrusted.url(), "k")));
  EXPECT_TRUE(capture->records().empty());
  // Neither the lookup nor the heartbeat got past the handshake, so no request, and with it no
  // key, was sent to the untrusted server.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace quorvane::agent

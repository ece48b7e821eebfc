#include "quorvane/anthropic/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fakes/http/http_server.hpp"
#include "support/run.hpp"

namespace quorvane::anthropic {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;

const std::string KEY = "sk-ant-test-0123456789";

Json params() {
  Json p = Json::object();
  p["model"] = "claude-sonnet-4-20250514";
  p["max_tokens"] = 16;
  p["messages"] = Json::array({Json{{"role", "user"}, {"content", "h\u00e9llo"}}});
  return p;
}

TEST(AnthropicClient, PostsTheParametersWithKeyAndVersionHeaders) {
  net::io_context io;
  const Json reply =
      Json{{"id", "msg_1"}, {"content", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}};
  HttpServer server(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
    co_return HttpResponse::json(200, reply);
  });
  Client client(KEY, {.base_url = server.url() + "/"});
  EXPECT_EQ(testing::run(io, client.create_message(params())), reply);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.header("x-api-key"), KEY);
  EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, json::dump_compact(params()));
}

TEST(AnthropicClient, TheRootComesFromAnthropicBaseUrlOrTheDefault) {
  struct Case {
    std::optional<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "https://api.anthropic.com"},
      {"", "https://api.anthropic.com"},
      {"http://127.0.0.1:9/stand-in", "http://127.0.0.1:9/stand-in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    fakes::ScopedEnv env("ANTHROPIC_BASE_URL", c.env);
    EXPECT_EQ(base_url_from_env(), c.expected);
    EXPECT_EQ(Client("k").base_url(), c.expected);
  }
}

TEST(AnthropicClient, FailuresRaiseReadableErrorsWithoutTheKey) {
  struct Case {
    std::string name;
    std::optional<HttpResponse> reply;  // none: nothing listens
    unsigned status;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {"authentication error",
       HttpResponse::json(
           401, Json{{"type", "error"},
                     {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}}),
       401, "Messages API error 401: authentication_error: invalid x-api-key"},
      {"bad request", HttpResponse::json(400, Json{{"error", {{"message", "max_tokens: too large"}}}}), 400,
       "Messages API error 400: max_tokens: too large"},
      {"proxy page", HttpResponse::text(502, "<html>Bad Gateway</html>"), 502,
       "Messages API error 502: <html>Bad Gateway</html>"},
      {"key echoed back", HttpResponse::text(403, "key " + KEY + " is not allowed"), 403,
       "Messages API error 403: key [redacted] is not allowed"},
      {"success that is not JSON", HttpResponse::text(200, "<html>"), 200,
       "Messages API reply (status 200) is not JSON"},
      {"success nesting 30,000 arrays",
       HttpResponse::text(200, R"({"content": )" + std::string(30000, '[') + std::string(30000, ']') + "}"), 200,
       "Messages API reply (status 200) is not JSON"},
      {"nothing listens", std::nullopt, 0,
       "Messages API request failed: POST http://127.0.0.1:1/v1/messages: cannot connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    std::optional<HttpServer> server;
    std::string root = "http://127.0.0.1:1";
    if (c.reply) {
      server.emplace(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return *c.reply; });
      root = server->url();
    }
    Client client(KEY, {.base_url = root, .max_retries = 0});
    try {
      testing::run(io, client.create_message(params()));
      ADD_FAILURE() << "no error";
    } catch (const APIError& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_TRUE(text.starts_with(c.expected_text)) << text;
      EXPECT_EQ(text.find(KEY), std::string::npos) << text;
    }
  }
}

TEST(AnthropicClient, RetriesOverloadAndServerErrorsButNotClientErrors) {
  struct Case {
    std::string name;
    std::vector<unsigned> statuses;  // one per attempt; the last one repeats
    bool succeeds;
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"overloaded once", {529, 200}, true, 2},
      {"rate limited twice", {429, 429, 200}, true, 3},
      {"always failing", {500}, false, 3},
      {"bad request", {400, 200}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    std::size_t seen = 0;
    HttpServer server(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> {
      const auto status = c.statuses[std::min(seen++, c.statuses.size() - 1)];
      co_return HttpResponse::json(status, Json{{"status", status}});
    });
    Client client(KEY, {.base_url = server.url(), .max_retries = 2, .retry_delay = 1ms});
    if (c.succeeds) {
      EXPECT_EQ(testing::run(io, client.create_message(params())).at("status"), 200);
    } else {
      EXPECT_THROW(testing::run(io, client.create_message(params())), APIError);
    }
    EXPECT_EQ(server.requests().size(), c.attempts);
  }
}

TEST(AnthropicClient, AModelThatStopsAnsweringTimesOut) {
  net::io_context io;
  HttpServer server(io, [](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return HttpResponse{}; },
                    {.tls = std::nullopt, .never_answer = true});
  Client client(KEY, {.base_url = server.url(), .timeout = 100ms, .max_retries = 1, .retry_delay = 1ms});
  try {
    testing::run(io, client.create_message(params()), 5s);
    ADD_FAILURE() << "no error";
  } catch (const APIError& e) {
    EXPECT_EQ(e.status(), 0u);
    EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace quorvane::anthropic

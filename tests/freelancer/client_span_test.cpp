// Each marketplace request records one span in the current transaction, seen through a loopback
// Sentry server that decodes the real envelopes.
#include "quorvane/freelancer/client.hpp"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fake_sentry.hpp"
#include "marketplace_fixture.hpp"
#include "quorvane/freelancer/base_url.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "support/run.hpp"

namespace quorvane::freelancer {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpResponse;
using testing::Marketplace;
using testing::success;

// Telemetry state is process-wide, so it is reset on both sides of each test and pointed at this
// fixture's own server. The members already exist when SetUp runs, so the DSN is ready to use.
class ClientSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    telemetry::reset_for_tests();
    telemetry::init_client(sentry.dsn(), "quorvane-tests@0.0.0");
  }
  // Runs before the members are destroyed, so telemetry is reset while the server it reports to
  // still exists.
  void TearDown() override { telemetry::reset_for_tests(); }

  // Runs the loop until the transaction has reached the server.
  Json received_transaction() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Short slices of the loop let the condition be checked again about every 5 ms, up to the 10 s
    // limit in real time.
    while (sentry.items("transaction").empty() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once without this.
      io.restart();
      io.run_for(5ms);
    }
    const auto items = sentry.items("transaction");
    // ADD_FAILURE does not leave the function, so a null Json is returned and the caller's
    // ASSERT_TRUE on is_object ends the test.
    if (items.empty()) ADD_FAILURE() << "no transaction reached the server";
    return items.empty() ? Json() : items.front();
  }

  quorvane::testing::FakeSentry sentry;
  net::io_context io;
  // Must stay below io: it is built from it, and is destroyed before it.
  Marketplace market{io};
};

TEST_F(ClientSpanTest, RecordsMethodUrlBudgetsStatusCodeAndOutcome) {
  auto client = market.client();
  // One reply for each call below: a success that lowers the budget to 37, an HTTP error, and an
  // HTTP 200 whose envelope reports an error.
  market.script({success(Json::object(), "37"), HttpResponse::text(404, "missing"),
                 HttpResponse::json(200, Json{{"status", "error"}})});
  const std::string name = "marketplace";
  quorvane::testing::run(io, telemetry::sentry_transaction(name, [&](telemetry::Span&) -> net::awaitable<void> {
    co_await client->get_project(1);
    // Catching inside the body lets the transaction carry on to the next request.
    try {
      co_await client->get_project(2);
    } catch (const FreelancerAPIError&) {
    }
    try {
      co_await client->get_project(3);
    } catch (const FreelancerAPIError&) {
    }
  }));

  const Json tx = received_transaction();
  ASSERT_TRUE(tx.is_object());
  const Json& spans = tx["spans"];
  ASSERT_EQ(spans.size(), 3u);
  const std::string base(BASE_URL);

  EXPECT_EQ(spans[0]["op"], "http.client");
  EXPECT_EQ(spans[0]["description"], "freelancer GET /projects/0.1/projects/1/");
  // Comparing the dumped text checks the order of the keys too. The budget is noted twice: 200
  // before sending, and 37 once the reply's header has been read.
  EXPECT_EQ(json::dump_compact(spans[0]["data"]),
            json::dump_compact(Json{{"http.method", "GET"},
                                    {"http.url", base + "/projects/0.1/projects/1/"},
                                    {"freelancer.rate_remaining", 200},
                                    {"http.status_code", 200},
                                    {"freelancer.rate_remaining_after", 37}}))
      << "data in order, the URL without the query";
  EXPECT_EQ(spans[0]["status"], "ok");

  // The second request starts from the 37 that the first reply left behind.
  EXPECT_EQ(spans[1]["data"]["freelancer.rate_remaining"], 37);
  EXPECT_EQ(spans[1]["data"]["http.status_code"], 404);
  EXPECT_EQ(spans[1]["status"], "internal_error");
  // The span's status follows the outcome of the call, not the HTTP code: an error envelope under
  // a 200 still marks it failed.
  EXPECT_EQ(spans[2]["data"]["http.status_code"], 200);
  EXPECT_EQ(spans[2]["status"], "internal_error");
  for (const auto& span : spans) {
    EXPECT_EQ(span["parent_span_id"], tx["contexts"]["trace"]["span_id"]);
    EXPECT_EQ(span.dump().find(testing::TOKEN), std::string::npos) << "no credential in a span";
  }
}

TEST_F(ClientSpanTest, EachRetryAttemptHasASpanOfItsOwn) {
  auto client = market.client();
  // A single get_project call uses up both replies, because the 503 is retried, and so it must
  // leave two spans.
  market.script({HttpResponse::text(503, "busy"), success(Json{{"id", 1}})});
  const std::string name = "marketplace";
  quorvane::testing::run(io, telemetry::sentry_transaction(name, [&](telemetry::Span&) -> net::awaitable<void> {
    co_await client->get_project(1);
  }));

  const Json tx = received_transaction();
  ASSERT_TRUE(tx.is_object());
  const Json& spans = tx["spans"];
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["data"]["http.status_code"], 503);
  EXPECT_EQ(spans[0]["status"], "internal_error");
  EXPECT_EQ(spans[1]["data"]["http.status_code"], 200);
  EXPECT_EQ(spans[1]["status"], "ok");
}

// A span whose body set its own status before failing keeps it: the 429 is "resource_exhausted".
TEST_F(ClientSpanTest, RateLimitedRequestEndsResourceExhausted) {
  auto client = market.client();
  market.script({HttpResponse::text(429, "slow down")});
  const std::string name = "marketplace";
  quorvane::testing::run(io, telemetry::sentry_transaction(name, [&](telemetry::Span&) -> net::awaitable<void> {
    try {
      co_await client->get_project(1);
    } catch (const FreelancerAPIError&) {
    }
  }));

  const Json tx = received_transaction();
  ASSERT_TRUE(tx.is_object());
  ASSERT_EQ(tx["spans"].size(), 1u);
  EXPECT_EQ(tx["spans"][0]["data"]["http.status_code"], 429);
  EXPECT_EQ(tx["spans"][0]["status"], "resource_exhausted");
  // The body caught the exception, so the transaction ends ok although its only span did not.
  EXPECT_EQ(tx["contexts"]["trace"]["status"], "ok");
}

}  // namespace
}  // namespace quorvane::freelancer

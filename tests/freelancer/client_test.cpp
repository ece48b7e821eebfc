// The request pipeline against a loopback marketplace: spacing, throttling, the budget header,
// error statuses, the envelope, retries, time-outs and connection reuse. Waits run on a virtual
// clock whose sleeps are recorded, so the 60-second and 2-second waits are asserted, never waited out.
#include "quorvane/freelancer/client.hpp"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marketplace_fixture.hpp"
#include "quorvane/async/sleep.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"

namespace quorvane::freelancer {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpResponse;
using testing::Marketplace;
using testing::success;
using testing::with_remaining;
using ::testing::ElementsAre;
using ::testing::DoubleEq;

const std::string GET = "GET";
const std::string PROJECTS = "/projects/0.1/projects/active/";

// The marketplace is built on the same io_context that run() drives, and market.time holds the
// virtual clock and the recorded sleeps. A test moves the clock itself to stand for time passing
// between requests.
class ClientTest : public ::testing::Test {
 protected:
  // Calls _request directly with a fixed method and path, for tests that care about pacing,
  // headers or envelopes and not about one operation.
  Json request(FreelancerClient& client, Query query = {}) {
    return quorvane::testing::run(io, client._request(GET, PROJECTS, std::move(query)));
  }
  template <class T>
  T run(net::awaitable<T> task) {
    return quorvane::testing::run(io, std::move(task));
  }

  net::io_context io;
  Marketplace market{io};
};

TEST_F(ClientTest, SendsTheTokenAndJsonContentTypeToTheApiRootOnEveryRequest) {
  auto client = market.client();
  // An array value becomes one pair per element under the same name, in array order (3, 1, 2, not
  // sorted), and a boolean is sent as a word.
  request(*client, Query{{"flag", false}, {"ids[]", Json::array({3, 1, 2})}, {"text", "a b"}});
  const std::string put = "PUT";
  const std::string path = "/projects/0.1/bids/9/";
  run(client->_request(put, path, Query{}, Json{{"amount", 10}}));

  const auto requests = market.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/projects/0.1/projects/active/");
  EXPECT_EQ(requests[0].params(),
            (fakes::Fields{{"flag", "false"}, {"ids[]", "3"}, {"ids[]", "1"}, {"ids[]", "2"}, {"text", "a b"}}));
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/api/projects/0.1/bids/9/");
  // The body is compared as text, so the space after the colon is part of what is checked.
  EXPECT_EQ(requests[1].body, R"({"amount": 10})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Freelancer-OAuth-V1"), std::optional<std::string>(testing::TOKEN));
    EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
  }
}

TEST_F(ClientTest, SpacesRequestsStartToStartAndNeverBeforeTheFirst) {
  auto client = market.client();
  request(*client);
  EXPECT_TRUE(market.time.sleeps.empty()) << "a fresh client sends at once";

  market.time.now += 0.1;  // the next request is issued 0.1 s later
  request(*client);
  ASSERT_EQ(market.time.sleeps.size(), 1u);
  // The spacing is 0.3 s from start to start. Since 0.1 s has already gone by, only 0.2 s is left
  // to wait.
  EXPECT_NEAR(market.time.sleeps[0], 0.2, 1e-9);

  market.time.now += 5.0;  // long after: no wait
  request(*client);
  // Still the one sleep from the second request: after 5 s the spacing has long passed.
  EXPECT_EQ(market.time.sleeps.size(), 1u);

  const auto& at = market.arrivals();
  ASSERT_EQ(at.size(), 3u);
  // The recorded sleep moves the virtual clock as well, so 0.1 s of idle time and 0.2 s of waiting
  // add up to 0.3 s between arrivals.
  EXPECT_NEAR(at[1] - at[0], 0.3, 1e-9);
  EXPECT_NEAR(at[2] - at[1], 5.0, 1e-9);
}

TEST_F(ClientTest, TwoClientsSpaceIndependently) {
  auto first = market.client();
  auto second = market.client();
  request(*first);
  request(*second);
  // Both requests go out at the same virtual instant, so a spacing shared between clients would
  // show up here as a 0.3 s sleep.
  EXPECT_TRUE(market.time.sleeps.empty());
}

TEST_F(ClientTest, ReadsTheBudgetHeaderOnlyWhenItIsAWholeNumber) {
  struct Case {
    std::string value;
    std::int64_t expected;
  };
  // Outer whitespace and a single sign are accepted, and a number too large for 64 bits is held at
  // the maximum. Anything else is ignored as a whole: 12.5 is not cut to 12, and the starting
  // budget of 200 stays.
  const std::vector<Case> cases = {
      {"150", 150},
      {" +37 ", 37},
      {"\t-3\t", -3},
      {"0", 0},
      {"12.5", 200},
      {"", 200},
      {"twelve", 200},
      {"1 2", 200},
      {"--4", 200},
      {"0x10", 200},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("ratelimit-remaining: '" + c.value + "'");
    // A new client for each case starts again at 200, so a value read in an earlier case cannot
    // pass for the expected one.
    auto client = market.client();
    market.script({success(Json::object(), c.value)});
    request(*client);
    EXPECT_EQ(client->_remaining, c.expected);
  }
}

TEST_F(ClientTest, WithoutTheHeaderTheBudgetStaysAndNothingIsThrottled) {
  auto client = market.client();
  for (int i = 0; i < 3; ++i) {
    request(*client);
    // Moves past the 0.3 s spacing, so that a recorded sleep could only come from throttling.
    market.time.now += 1.0;
  }
  EXPECT_EQ(client->_remaining, 200);
  EXPECT_TRUE(market.time.sleeps.empty());
}

TEST_F(ClientTest, ThrottlesAtOrBelowTheBufferAndLogsTheWait) {
  struct Case {
    std::string remaining;
    std::optional<double> wait;
    std::string line;
  };
  // The wait is 60 s divided by the remaining budget: 10 gives 6.0, and 7 gives about 8.571,
  // logged as 8.6. For 0 and -3 it is 60 s, the same as for 1, so the divisor does not drop below
  // 1. A budget of 11 is the first that goes unthrottled.
  const std::vector<Case> cases = {
      {"11", std::nullopt, ""},
      {"10", 6.0, "Rate limit throttle: 10 remaining, waiting 6.0s"},
      {"7", 60.0 / 7.0, "Rate limit throttle: 7 remaining, waiting 8.6s"},
      {"1", 60.0, "Rate limit throttle: 1 remaining, waiting 60.0s"},
      {"0", 60.0, "Rate limit throttle: 0 remaining, waiting 60.0s"},
      {"-3", 60.0, "Rate limit throttle: -3 remaining, waiting 60.0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + c.remaining);
    quorvane::testing::ScopedCapture capture(log::Level::info);
    auto client = market.client();
    market.script({success(Json::object(), c.remaining)});
    // This request only loads the budget from its reply. The throttle acts before sending, so it
    // first shows on the next request.
    request(*client);
    market.time.sleeps.clear();
    market.time.now += 1.0;  // past the spacing

    request(*client);
    const auto lines = capture->messages("shared.freelancer_api");
    if (c.wait) {
      ASSERT_EQ(market.time.sleeps.size(), 1u);
      EXPECT_DOUBLE_EQ(market.time.sleeps[0], *c.wait);
      EXPECT_THAT(lines, ElementsAre(c.line));
      // Checks every captured line, so the throttle message must be the only output at info level
      // and above.
      EXPECT_THAT(capture->lines(), ElementsAre("INFO shared.freelancer_api: " + c.line));
    } else {
      EXPECT_TRUE(market.time.sleeps.empty());
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ClientTest, ThrottleWaitCountsTowardsTheSpacing) {
  auto client = market.client();
  market.script({success(Json::object(), "10")});
  request(*client);
  request(*client);  // issued at once: the 6 s throttle already covers the 0.3 s spacing
  // The throttle has to come before the spacing check. Its 6 s sleep moves the clock, and the
  // spacing then finds nothing left to wait for; the other way round, a 0.3 s sleep would be
  // recorded first.
  EXPECT_THAT(market.time.sleeps, ElementsAre(DoubleEq(6.0)));
}

TEST_F(ClientTest, RateLimitedBacksOffInsideTheCallThenResetsTheBudgetTo50) {
  quorvane::testing::ScopedCapture capture(log::Level::debug);
  auto client = market.client();
  // The reply claims a budget of 0, which would cause a 60 s throttle on the next call. The
  // expected 50 shows that the reset overrides the header.
  market.script({with_remaining(HttpResponse::text(429, "slow down"), "0")});

  try {
    run(client->get_project(12));
    FAIL() << "expected a FreelancerAPIError";
  } catch (const FreelancerAPIError& e) {
    EXPECT_EQ(e.status_code, 429);
    EXPECT_EQ(e.message, "Rate limited");
    EXPECT_STREQ(e.what(), "Freelancer API error 429: Rate limited");
  }
  EXPECT_EQ(market.requests().size(), 1u) << "a 429 is not retried";
  // The sleep is already recorded when the exception arrives, so the caller has been held back for
  // the full minute before it learns of the 429.
  EXPECT_THAT(market.time.sleeps, ElementsAre(DoubleEq(60.0)));
  EXPECT_EQ(client->_remaining, 50);
  EXPECT_THAT(capture->lines(),
              ElementsAre("WARNING shared.freelancer_api: 429 rate limited on GET /projects/0.1/projects/12/, "
                          "backing off 60s"));

  market.time.sleeps.clear();
  // No spacing wait is due either, as the back-off has moved the clock 60 s past the start of the
  // last request.
  request(*client);
  EXPECT_TRUE(market.time.sleeps.empty()) << "budget 50 is above the buffer";
  for (const auto& line : capture->lines()) EXPECT_EQ(line.find(testing::TOKEN), std::string::npos) << line;
}

// What an operation's call ended with.
struct Outcome {
  // The kind tells which of the fields count: result for value, status and message for api_error
  // and exhausted, message alone for invalid.
  enum Kind { value, api_error, exhausted, invalid } kind = value;
  int status = 0;
  std::string message;
  Json result;

  // Turns the way a call ended into plain data that a table can list. For exhausted retries the
  // status and message come from the last error, so they read like those of a direct failure.
  // Exceptions of other types pass through and fail the test.
  static Outcome of(const std::function<Json()>& call) {
    Outcome o;
    try {
      o.result = call();
    } catch (const RetryExhaustedError& e) {
      o.kind = exhausted;
      o.status = e.last_error().status_code;
      o.message = e.last_error().message;
      // The limit is three attempts in all, not three retries after the first.
      EXPECT_EQ(e.attempts(), 3);
    } catch (const FreelancerAPIError& e) {
      o.kind = api_error;
      o.status = e.status_code;
      o.message = e.message;
      EXPECT_EQ(std::string(e.what()), "Freelancer API error " + std::to_string(e.status_code) + ": " + e.message);
    } catch (const InvalidResponseError& e) {
      o.kind = invalid;
      o.message = e.what();
    }
    return o;
  }
};

TEST_F(ClientTest, MapsStatusesAndEnvelopesAndRetriesOnlyServerErrors) {
  struct Case {
    std::string name;
    std::vector<HttpResponse> responses;
    Outcome::Kind kind;
    int status;
    std::string message;
    Json result;
    std::size_t attempts;
    std::vector<double> waits;
  };
  const Json project{{"id", 12}, {"title", "API"}};
  // An error envelope counts as status 400 even under HTTP 200 or 201, so it is never retried, and
  // a message that is not a string is given as its JSON text. Waits fall between attempts only:
  // three 503 replies make two waits of 2 s, and the last reply's text is reported. A retry that
  // meets a 400 stops there. Replies that cannot be read as an object, such as the deeply nested
  // one, end as invalid after one attempt.
  const std::vector<Case> cases = {
      {"404 with a text body", {HttpResponse::text(404, "Project not found")}, Outcome::api_error, 404,
       "Project not found", nullptr, 1, {}},
      {"401 with a JSON body keeps the body text",
       {HttpResponse::json(401, Json{{"status", "error"}, {"message", "bad token"}})}, Outcome::api_error, 401,
       R"({"status": "error", "message": "bad token"})", nullptr, 1, {}},
      {"error envelope without message", {HttpResponse::json(200, Json{{"status", "error"}})}, Outcome::api_error,
       400, "Unknown error", nullptr, 1, {}},
      {"error envelope with message",
       {HttpResponse::json(200, Json{{"status", "error"}, {"message", "Invalid project"}})}, Outcome::api_error, 400,
       "Invalid project", nullptr, 1, {}},
      {"error envelope with a structured message",
       {HttpResponse::json(201, Json{{"status", "error"}, {"message", Json{{"code", 7}}}})}, Outcome::api_error, 400,
       R"({"code": 7})", nullptr, 1, {}},
      {"three 503", {HttpResponse::text(503, "busy"), HttpResponse::text(503, "busy"), HttpResponse::text(503, "still busy")},
       Outcome::exhausted, 503, "still busy", nullptr, 3, {2.0, 2.0}},
      {"503 then success", {HttpResponse::text(503, "busy"), success(project)}, Outcome::value, 0, "", project, 2,
       {2.0}},
      {"500 then 400 stops at the 400", {HttpResponse::text(500, "oops"), HttpResponse::text(400, "bad")},
       Outcome::api_error, 400, "bad", nullptr, 2, {2.0}},
      {"body that is not JSON", {HttpResponse::text(200, "<html>maintenance</html>")}, Outcome::invalid, 0, "",
       nullptr, 1, {}},
      {"JSON that is not an object", {HttpResponse::json(200, Json::array({1, 2}))}, Outcome::invalid, 0, "",
       nullptr, 1, {}},
      {"status other than error", {HttpResponse::json(200, Json{{"status", "pending"}, {"result", project}})},
       Outcome::value, 0, "", project, 1, {}},
      {"result nesting 20,000 arrays",
       {HttpResponse::text(200, R"({"status": "success", "result": )" + std::string(20000, '[') +
                                    std::string(20000, ']') + "}")},
       Outcome::invalid, 0, "", nullptr, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marketplace of its own gives each case a request count, a script and a sleep record that
    // start empty.
    Marketplace fresh(io);
    auto client = fresh.client();
    fresh.script(c.responses);
    const auto outcome = Outcome::of([&] { return run(client->get_project(12)); });
    EXPECT_EQ(outcome.kind, c.kind) << outcome.message;
    // For invalid replies the message is only printed when the kind is wrong; its wording is not
    // checked.
    if (c.kind == Outcome::api_error || c.kind == Outcome::exhausted) {
      EXPECT_EQ(outcome.status, c.status);
      EXPECT_EQ(outcome.message, c.message);
    }
    if (c.kind == Outcome::value) {
      EXPECT_EQ(outcome.result, c.result);
    }
    EXPECT_EQ(fresh.requests().size(), c.attempts);
    // Comparing the whole list also shows that no spacing sleep is added to a retry, since the 2 s
    // wait already covers 0.3 s.
    EXPECT_EQ(fresh.time.sleeps, c.waits);
    EXPECT_EQ(client->_remaining, 200) << "requests never spend the budget locally";
  }
}

TEST_F(ClientTest, ReturnsTheResultMemberEvenWhenNullElseTheWholeObject) {
  struct Case {
    std::string name;
    Json envelope;
    Json expected;
  };
  // The presence of the result key decides, not its value: null and false are returned as they
  // are, and only a missing key yields the whole object. An envelope without a status is not an
  // error.
  const std::vector<Case> cases = {
      {"result present", Json{{"status", "success"}, {"result", Json{{"a", 1}}}}, Json{{"a", 1}}},
      {"result null", Json{{"status", "success"}, {"result", nullptr}}, nullptr},
      {"result false", Json{{"status", "success"}, {"result", false}}, false},
      {"no result", Json{{"status", "success"}, {"data", 3}}, Json{{"status", "success"}, {"data", 3}}},
      {"no status", Json{{"result", Json::array({1})}}, Json::array({1})},
  };
  auto client = market.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    market.script({HttpResponse::json(200, c.envelope)});
    EXPECT_EQ(request(*client), c.expected);
    // Keeps the shared client's requests further apart than the spacing, so no case includes a
    // wait.
    market.time.now += 1.0;
  }
}

TEST_F(ClientTest, ReusesOneConnectionAcrossRequestsAndFailsAfterClose) {
  auto client = market.client();
  for (int i = 0; i < 4; ++i) request(*client);
  // Counted at both ends: the server saw one connection, and the client opened one.
  EXPECT_EQ(market.connections(), 1u);
  EXPECT_EQ(client->client.connections_opened(), 1u);

  client->close();
  EXPECT_THROW(run(client->get_project(1)), http::Error);
  // The count stays at 4, so the call made after close() never reached the server.
  EXPECT_EQ(market.requests().size(), 4u);
}

TEST_F(ClientTest, ATimeOutIsNotRetried) {
  fakes::HttpServerOptions silent;
  silent.never_answer = true;
  Marketplace quiet(io, silent);
  ClientOptions options;
  // The call has to sit through the whole time-out before it throws, so a short one keeps the test
  // quick.
  options.timeout = 200ms;
  auto client = quiet.client(options);

  EXPECT_THROW(run(client->get_project(5)), http::TimeoutError);
  EXPECT_EQ(quiet.connections(), 1u) << "one attempt only";
  EXPECT_TRUE(quiet.time.sleeps.empty()) << "no retry wait";
  // With no reply there is no header to read, and the failed request itself costs nothing from the
  // budget.
  EXPECT_EQ(client->_remaining, 200);
}

TEST_F(ClientTest, ATransportFailureIsNotRetried) {
  std::string root;
  {
    // Lives only long enough to supply an address that was really in use; the copy in root
    // outlasts it.
    Marketplace gone(io);
    root = gone.api_root();
  }
  ClientOptions options;
  options.api_root = root;  // nothing listens there any more
  auto client = market.client(options);
  EXPECT_THROW(run(client->get_project(5)), http::ConnectError);
  // The sleeps are looked up on market because the client was made by it, although its requests go
  // to the other address.
  EXPECT_TRUE(market.time.sleeps.empty());
}

// Without an injected clock and sleeper the waits are real sleeps shortened by the process-wide
// time scale: a 60-second back-off and a 6-second throttle must end well inside the test's deadline.
TEST_F(ClientTest, DefaultWaitsFollowTheProcessTimeScale) {
  // Reads the old scale before it is changed below and restores it even if an exception leaves the
  // test. The scale belongs to the whole process, so later tests would otherwise inherit it.
  struct ScaleGuard {
    double previous = async::time_scale();
    ~ScaleGuard() { async::set_time_scale(previous); }
  } guard;
  async::set_time_scale(0.01);  // also the 30 s time-out becomes 0.3 s
  // Filled in by hand, without market.client(), so that no virtual clock or recording sleeper is
  // passed in.
  ClientOptions real_time;
  real_time.token = testing::TOKEN;
  real_time.user_id = config::UserId(testing::USER_ID);
  real_time.api_root = market.api_root();
  FreelancerClient client(io.get_executor(), real_time);
  // The first reply costs a back-off of 60 s, scaled to 0.6 s, and leaves a budget of 50 despite
  // the 3 in its header. The second reply sets 10, so the third call is throttled for 6 s, scaled
  // to 0.06 s.
  market.script({with_remaining(HttpResponse::text(429, ""), "3"), success(Json::object(), "10")});

  EXPECT_THROW(quorvane::testing::run(io, client.get_project(1), 5s), FreelancerAPIError);
  quorvane::testing::run(io, client.get_project(1), 5s);
  quorvane::testing::run(io, client.get_project(1), 5s);

  EXPECT_EQ(market.requests().size(), 3u);
  // The third reply carries no budget header, so the 10 from the second one is still in place.
  EXPECT_EQ(client._remaining, 10);
}

TEST(IsRetryable, OnlyServerStatusesOfTheMarketplace) {
  struct Case {
    std::exception_ptr failure;
    bool expected;
  };
  // 499 and 500 sit on either side of the boundary. An exhausted retry is not retryable again even
  // when its last error was a 503, which keeps one round of attempts from starting another, and a
  // null pointer, meaning no failure, gives false.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(FreelancerAPIError(500, "x")), true},
      {std::make_exception_ptr(FreelancerAPIError(503, "x")), true},
      {std::make_exception_ptr(FreelancerAPIError(499, "x")), false},
      {std::make_exception_ptr(FreelancerAPIError(429, "Rate limited")), false},
      {std::make_exception_ptr(RetryExhaustedError(FreelancerAPIError(503, "x"), 3)), false},
      {std::make_exception_ptr(http::TimeoutError("timed out")), false},
      {std::make_exception_ptr(InvalidResponseError("not an object")), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FreelancerClient::_is_retryable(cases[i].failure), cases[i].expected);
  }
}

}  // namespace
}  // namespace quorvane::freelancer

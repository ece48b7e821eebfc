// The marketplace operations' wire forms and results against a loopback marketplace, and the two
// fall-back rules of get_or_create_thread.
#include "quorvane/freelancer/client.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "marketplace_fixture.hpp"
#include "support/run.hpp"

namespace quorvane::freelancer {
namespace {

namespace net = boost::asio;
using fakes::HttpResponse;
using testing::Marketplace;
using testing::success;
using ::testing::DoubleEq;
using ::testing::DoubleNear;
using ::testing::ElementsAre;

using Call = std::function<net::awaitable<Json>(FreelancerClient&)>;

// The description expected in a bid when the caller gives none or an empty one.
const std::string INTRO(config::BID_INTRO);

struct WireCase {
  std::string name;
  Call call;
  std::string method;
  std::string path;
  fakes::Fields params;
  std::optional<Json> body;  // none: no body at all
};

TEST(Operations, SendTheirMethodPathQueryAndBodyInOrder) {
  const std::string uid = std::to_string(testing::USER_ID);
  // The place_bid rows pin the defaults: period 1, milestone 20 and INTRO, the last also when the
  // description is passed as "". With (5, 99.5, "", 40) the 40 lands in milestone_percentage.
  // update_bid(808, 300) names the bid in the path, so its body has no project, bidder or
  // milestone. Creating a thread and posting a message are POSTs that carry their data in the
  // query and send no body.
  const std::vector<WireCase> cases = {
      {"search_projects with defaults",
       [](FreelancerClient& c) { return c.search_projects("react dashboard"); }, "GET",
       "/api/projects/0.1/projects/active/",
       {{"query", "react dashboard"},
        {"limit", "20"},
        {"full_description", "true"},
        {"job_details", "true"},
        {"min_budget", "50"},
        {"project_types[]", "fixed"},
        {"sort_field", "time_submitted"}},
       std::nullopt},
      {"search_projects with every argument",
       [](FreelancerClient& c) { return c.search_projects("etl", 5, 75.5, "hourly"); }, "GET",
       "/api/projects/0.1/projects/active/",
       {{"query", "etl"},
        {"limit", "5"},
        {"full_description", "true"},
        {"job_details", "true"},
        {"min_budget", "75.5"},
        {"project_types[]", "hourly"},
        {"sort_field", "time_submitted"}},
       std::nullopt},
      {"get_project", [](FreelancerClient& c) { return c.get_project(31337); }, "GET",
       "/api/projects/0.1/projects/31337/",
       {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}}, std::nullopt},
      {"create_thread: own id first, no body", [](FreelancerClient& c) { return c.create_thread(11, 22); }, "POST",
       "/api/messages/0.1/threads/",
       {{"members[]", uid}, {"members[]", "22"}, {"context_type", "project"}, {"context", "11"}}, std::nullopt},
      {"post_message: text in the query", [](FreelancerClient& c) { return c.post_message(9, "Hi & welcome: café 100%?"); },
       "POST", "/api/messages/0.1/threads/9/messages/", {{"message", "Hi & welcome: café 100%?"}}, std::nullopt},
      {"place_bid with defaults", [](FreelancerClient& c) { return c.place_bid(5, 250); }, "POST",
       "/api/projects/0.1/bids/", {},
       Json{{"project_id", 5}, {"bidder_id", testing::USER_ID}, {"amount", 250}, {"period", 1},
            {"milestone_percentage", 20}, {"description", INTRO}}},
      {"place_bid with an empty description", [](FreelancerClient& c) { return c.place_bid(5, 99.5, "", 40); },
       "POST", "/api/projects/0.1/bids/", {},
       Json{{"project_id", 5}, {"bidder_id", testing::USER_ID}, {"amount", 99.5}, {"period", 1},
            {"milestone_percentage", 40}, {"description", INTRO}}},
      {"place_bid with a description", [](FreelancerClient& c) { return c.place_bid(5, 120, "Tailored pitch"); },
       "POST", "/api/projects/0.1/bids/", {},
       Json{{"project_id", 5}, {"bidder_id", testing::USER_ID}, {"amount", 120}, {"period", 1},
            {"milestone_percentage", 20}, {"description", "Tailored pitch"}}},
      {"update_bid", [](FreelancerClient& c) { return c.update_bid(808, 300); }, "PUT", "/api/projects/0.1/bids/808/",
       {}, Json{{"amount", 300}, {"period", 1}, {"description", INTRO}}},
      {"get_bids", [](FreelancerClient& c) { return c.get_bids(5); }, "GET", "/api/projects/0.1/bids/",
       {{"projects[]", "5"}, {"limit", "100"}}, std::nullopt},
      {"get_my_bids", [](FreelancerClient& c) { return c.get_my_bids(); }, "GET", "/api/projects/0.1/bids/",
       {{"bidders[]", uid}, {"limit", "100"}}, std::nullopt},
      {"get_messages", [](FreelancerClient& c) { return c.get_messages(9); }, "GET", "/api/messages/0.1/messages/",
       {{"threads[]", "9"}, {"limit", "100"}}, std::nullopt},
      {"get_awarded_projects", [](FreelancerClient& c) { return c.get_awarded_projects(); }, "GET",
       "/api/projects/0.1/projects/",
       {{"owners[]", uid}, {"project_statuses[]", "active"}, {"limit", "50"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server, client and virtual clock for each row keep the count at one request and let no
    // row's timing affect the next.
    net::io_context io;
    Marketplace market(io);
    auto client = market.client();
    quorvane::testing::run(io, c.call(*client));

    const auto requests = market.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& seen = requests[0];
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.params(), c.params);
    if (c.body) {
      // Compared as serialized text, so a different key order fails, which a comparison of parsed
      // objects might let through.
      EXPECT_EQ(seen.body, json::dump_compact(*c.body)) << "keys and their order";
    } else {
      EXPECT_EQ(seen.body, "");
    }
  }
}

TEST(Operations, PercentEncodeTheMessageInTheQueryString) {
  net::io_context io;
  Marketplace market(io);
  auto client = market.client();
  quorvane::testing::run(io, client->post_message(9, "a&b=c café"));
  const auto seen = market.requests().at(0);
  EXPECT_EQ(seen.body, "");
  // The search works on single bytes, so it finds a space or either of the two UTF-8 bytes of é
  // left raw; the next check wants those bytes as %C3%A9.
  EXPECT_EQ(seen.query.find_first_of(" é"), std::string::npos) << seen.query;
  EXPECT_NE(seen.query.find("caf%C3%A9"), std::string::npos) << seen.query;
  // Left unescaped, the & would end the value and start a second parameter: message=a and b=c
  // café. A single decoded pair shows that it was escaped.
  EXPECT_THAT(seen.params(), ElementsAre(std::pair<std::string, std::string>("message", "a&b=c café")));
}

TEST(Operations, WriteAConfiguredTextUserIdAsText) {
  net::io_context io;
  Marketplace market(io);
  ClientOptions options;
  // A UserId built from a string rather than an integer; client() fills in USER_ID only when this
  // is unset.
  options.user_id = config::UserId(std::string("88"));
  auto client = market.client(options);
  quorvane::testing::run(io, client->place_bid(5, 10));
  quorvane::testing::run(io, client->get_my_bids());
  const auto requests = market.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The JSON body keeps the string type, "88" and not the number 88. In a query both would look
  // alike, so only the body can tell them apart.
  EXPECT_EQ(requests[0].json()["bidder_id"], Json("88"));
  EXPECT_EQ(requests[1].params().at(0), (std::pair<std::string, std::string>("bidders[]", "88")));
}

TEST(Operations, ReturnTheNamedMemberOrAnEmptyList) {
  struct Case {
    std::string name;
    Call call;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"search_projects", [](FreelancerClient& c) { return c.search_projects("x"); }, "projects"},
      {"get_bids", [](FreelancerClient& c) { return c.get_bids(1); }, "bids"},
      {"get_my_bids", [](FreelancerClient& c) { return c.get_my_bids(); }, "bids"},
      {"get_messages", [](FreelancerClient& c) { return c.get_messages(1); }, "messages"},
      {"get_awarded_projects", [](FreelancerClient& c) { return c.get_awarded_projects(); }, "projects"},
  };
  const Json entries = Json::array({Json{{"id", 1}}, Json{{"id", 2}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Marketplace market(io);
    auto client = market.client();
    // Two calls on one client take these answers in turn: the first has the named member beside
    // total_count and must yield just the entries, the second lacks the member and must yield []
    // instead of an error.
    market.script({success(Json{{c.member, entries}, {"total_count", 2}}), success(Json{{"total_count", 0}})});
    EXPECT_EQ(quorvane::testing::run(io, c.call(*client)), entries);
    EXPECT_EQ(quorvane::testing::run(io, c.call(*client)), Json::array());
  }
}

TEST(Operations, PassWholeResultsThrough) {
  net::io_context io;
  Marketplace market(io);
  auto client = market.client();
  const Json project{{"id", 7}, {"title", "CLI"}, {"budget", Json{{"minimum", 30}}}};
  const Json bid{{"id", 808}, {"amount", 300}};
  // Answers are used up in call order, so these three must match the get, place and update calls
  // below. The whole result object comes back, nested budget included.
  market.script({success(project), success(bid), success(bid)});
  EXPECT_EQ(quorvane::testing::run(io, client->get_project(7)), project);
  EXPECT_EQ(quorvane::testing::run(io, client->place_bid(7, 300)), bid);
  EXPECT_EQ(quorvane::testing::run(io, client->update_bid(808, 300)), bid);
}

TEST(Operations, ListResultsFromANonObjectResultAreAnErrorNotAnEmptyList) {
  net::io_context io;
  Marketplace market(io);
  auto client = market.client();
  // The envelope reports success but its result is an array, so no bids member can be looked up;
  // contrast an object without the member, which yields [].
  market.script({success(Json::array({1, 2}))});
  EXPECT_THROW(quorvane::testing::run(io, client->get_bids(1)), InvalidResponseError);
  EXPECT_EQ(market.requests().size(), 1u);
}

// One run of get_or_create_thread: the scripted answers, the id it must return (null when none is
// found) and the trace of requests and sleeps it must leave.
struct ThreadCase {
  std::string name;
  std::vector<HttpResponse> responses;
  Json expected;
  std::vector<std::string> methods;  // requests in order
  std::vector<double> waits;  // the creation follows the lookup at once: spaced by 0.3 s
};

// Virtual time moves only by sleeping, so a request made straight after another has to sleep the
// full gap, in seconds.
constexpr double SPACING = 0.3;

// In a lookup entry, a nested id that is null, 0 or empty gives way to the entry's own id; with
// neither present the result is null and nothing is created. A lookup that ends in an HTTP error
// or an error envelope is treated like one that found no thread, and a creation follows.
TEST(GetOrCreateThread, FindsOrCreatesWithItsTwoFallBackRules) {
  const auto thread_entry = [](Json nested, std::optional<Json> own) {
    Json entry{{"thread", std::move(nested)}};
    if (own) entry["id"] = *own;
    return success(Json{{"threads", Json::array({entry})}});
  };
  const auto no_threads = success(Json{{"threads", Json::array()}});
  // A creation answer is read differently from a lookup: once it has a thread member, that
  // member's id is final, so 0 is kept and a missing id gives null although the result's own id is
  // 5. After a 429 the expected sleeps are one of 60 s and none of 0.3 s, since the back-off has
  // already moved the clock past the gap.
  const std::vector<ThreadCase> cases = {
      {"nested id", {thread_entry(Json{{"id", 55}}, 77)}, 55, {"GET"}, {}},
      {"nested id 0 falls back to the entry's id", {thread_entry(Json{{"id", 0}}, 77)}, 77, {"GET"}, {}},
      {"nested id null falls back", {thread_entry(Json{{"id", nullptr}}, 77)}, 77, {"GET"}, {}},
      {"nested id empty falls back", {thread_entry(Json{{"id", ""}}, 77)}, 77, {"GET"}, {}},
      {"nested id missing and no own id: null, nothing created", {thread_entry(Json::object(), std::nullopt)},
       nullptr, {"GET"}, {}},
      {"no threads: created, thread member's id", {no_threads, success(Json{{"thread", Json{{"id", 31}}}, {"id", 5}})},
       31, {"GET", "POST"}, {SPACING}},
      {"no threads member: created, result's own id", {success(Json::object()), success(Json{{"id", 64}})}, 64,
       {"GET", "POST"}, {SPACING}},
      {"created thread member without id gives null even with an own id",
       {no_threads, success(Json{{"thread", Json{{"subject", "x"}}}, {"id", 5}})}, nullptr, {"GET", "POST"}, {SPACING}},
      {"created thread member with id 0 is kept", {no_threads, success(Json{{"thread", Json{{"id", 0}}}, {"id", 5}})},
       0, {"GET", "POST"}, {SPACING}},
      {"lookup 404", {HttpResponse::text(404, "nope"), success(Json{{"id", 90}})}, 90, {"GET", "POST"}, {SPACING}},
      {"lookup 429 after its back-off", {HttpResponse::text(429, ""), success(Json{{"id", 91}})}, 91,
       {"GET", "POST"}, {60.0}},
      {"lookup 500 is not retried", {HttpResponse::text(500, "down"), success(Json{{"id", 92}})}, 92,
       {"GET", "POST"}, {SPACING}},
      {"lookup error envelope", {HttpResponse::json(200, Json{{"status", "error"}}), success(Json{{"id", 93}})}, 93,
       {"GET", "POST"}, {SPACING}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Marketplace market(io);
    auto client = market.client();
    market.script(c.responses);
    EXPECT_EQ(quorvane::testing::run(io, client->get_or_create_thread(1234, 5678)), c.expected);

    const auto requests = market.requests();
    // Stops the test on a mismatch, because the loop indexes methods by request and requests[0] is
    // read next.
    ASSERT_EQ(requests.size(), c.methods.size());
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, c.methods[i]);
    EXPECT_EQ(requests[0].path, "/api/messages/0.1/threads/");
    EXPECT_EQ(requests[0].params(),
              (fakes::Fields{{"context_type", "project"}, {"context", "1234"}, {"limit", "1"}}));
    if (requests.size() > 1) {
      EXPECT_EQ(requests[1].params(), (fakes::Fields{{"members[]", std::to_string(testing::USER_ID)},
                                                     {"members[]", "5678"},
                                                     {"context_type", "project"},
                                                     {"context", "1234"}}));
    }
    EXPECT_EQ(market.time.sleeps.size(), c.waits.size());
    for (std::size_t i = 0; i < c.waits.size() && i < market.time.sleeps.size(); ++i) {
      // Adding 0.3 to a clock near 1000 rounds, so a gap worked out from clock values can be off
      // in the last digits.
      EXPECT_NEAR(market.time.sleeps[i], c.waits[i], 1e-9);
    }
  }
}

TEST(GetOrCreateThread, CreationServerErrorsEndWithoutAnOuterRetry) {
  net::io_context io;
  Marketplace market(io);
  auto client = market.client();
  // The three bodies differ so that the message "c" below proves that the last failure is the one
  // kept.
  market.script({success(Json{{"threads", Json::array()}}), HttpResponse::text(502, "a"), HttpResponse::text(502, "b"),
                 HttpResponse::text(502, "c")});
  try {
    quorvane::testing::run(io, client->get_or_create_thread(1, 2));
    FAIL() << "expected RetryExhaustedError";
  } catch (const RetryExhaustedError& e) {
    EXPECT_EQ(e.last_error().status_code, 502);
    EXPECT_EQ(e.last_error().message, "c");
  }
  const auto requests = market.requests();
  ASSERT_EQ(requests.size(), 4u) << "one lookup, three creations";
  EXPECT_EQ(requests[0].method, "GET");
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(requests[i].method, "POST");
  // The 0.3 s gap precedes the first creation and 2 s precedes each of its two retries. Nothing is
  // slept after the third failure; a second round of creations would show up here and in the
  // request count.
  EXPECT_THAT(market.time.sleeps, ElementsAre(DoubleNear(SPACING, 1e-9), DoubleEq(2.0), DoubleEq(2.0)));
}

TEST(GetOrCreateThread, ALookupBodyThatIsNotJsonReachesTheCaller) {
  net::io_context io;
  Marketplace market(io);
  auto client = market.client();
  // Status 200 with an unreadable body is not one of the lookup failures that lead to a creation:
  // the exception passes to the caller, so no thread is made while it is unknown whether one
  // exists.
  market.script({HttpResponse::text(200, "not json")});
  EXPECT_THROW(quorvane::testing::run(io, client->get_or_create_thread(1, 2)), InvalidResponseError);
  EXPECT_EQ(market.requests().size(), 1u) << "nothing created";
}

}  // namespace
}  // namespace quorvane::freelancer

// Telemetry against a loopback Sentry server that decodes the real envelopes. The DSN reaches the
// settings through the environment before they are first read, as in a deployed process.
#include "quorvane/telemetry/telemetry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "fake_sentry.hpp"
#include "quorvane/http/resolve.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"

namespace quorvane::telemetry {
namespace {

namespace net = boost::asio;
using quorvane::testing::FakeSentry;
using namespace std::chrono_literals;

// Generous: flush returns as soon as the queue is empty; the budget only bounds a failing run.
constexpr auto kDeliver = std::chrono::milliseconds(30000);
constexpr const char* kConfiguredSecret = "zq9-configured-anthropic-secret";

FakeSentry* g_server = nullptr;

class SentryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new FakeSentry();
    ::setenv("SENTRY_DSN", g_server->dsn().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", kConfiguredSecret, 1);
  }
  void TearDown() override {
    reset_for_tests();
    delete g_server;
    g_server = nullptr;
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SentryEnvironment);

std::string this_host() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

class BuildFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_tests();
    g_server->clear();
  }
  void TearDown() override { reset_for_tests(); }

  // Runs the test loop until the server has read `n` requests, so the drain task does the sending.
  void deliver(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (g_server->requests() < n && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_GE(g_server->requests(), n) << "the server did not receive what was queued";
  }

  net::io_context io;
};

net::awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(net::use_awaitable);
}

TEST_F(TelemetryTest, InitSentryLogsReleaseWithDefaultVersionAndTagsEveryTransaction) {
  quorvane::testing::ScopedCapture capture(log::Level::info);
  init_sentry("portfolio-agent");
  EXPECT_EQ(capture->messages("shared.sentry"),
            std::vector<std::string>{"Sentry initialized: component=portfolio-agent host=" + this_host() +
                                     " release=portfolio-agent@0.0.0"});
  EXPECT_EQ(remembered_component(), "portfolio-agent");

  const std::string name = "build:rust";
  const std::string op = "agent.portfolio_build";
  const Tags tags{{"skill", "rust"}};
  quorvane::testing::run(
      io, sentry_transaction(name, op, tags, [](Transaction&) -> net::awaitable<void> { co_return; }));
  deliver(1);

  const auto envelopes = g_server->envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].target, "/api/42/envelope/");
  EXPECT_EQ(envelopes[0].auth,
            "Sentry sentry_version=7, sentry_key=pubkey123, sentry_client=quorvane-native/1.0");
  EXPECT_EQ(envelopes[0].content_type, "application/x-sentry-envelope");
  const auto tx = g_server->items("transaction").at(0);
  EXPECT_EQ(tx["release"], "portfolio-agent@0.0.0");
  EXPECT_EQ(tx["environment"], "production");
  EXPECT_EQ(tx["server_name"], this_host());
  EXPECT_EQ(tx["platform"], "native");
  EXPECT_EQ(tx["transaction"], "build:rust");
  EXPECT_EQ(tx["contexts"]["trace"]["op"], "agent.portfolio_build");
  EXPECT_EQ(tx["tags"], (Json{{"component", "portfolio-agent"}, {"host", this_host()}, {"skill", "rust"}}));
}

TEST_F(TelemetryTest, TransactionsCarryMeasurementsSpansDoNot) {
  init_sentry("portfolio-agent");
  const std::string name = "build:go";
  quorvane::testing::run(io, sentry_transaction(name, [](Transaction& tx) -> net::awaitable<void> {
                           tx.set_measurement("cost_usd", 0.25, "usd");
                           tx.set_measurement("input_tokens", 1200);
                           co_await sentry_span("child", [](Span& span) -> net::awaitable<void> {
                             span.set_measurement("ignored", 1);
                             co_return;
                           });
                         }));
  const std::string bare = "bare";
  quorvane::testing::run(io, sentry_transaction(bare, [](Transaction&) -> net::awaitable<void> { co_return; }));
  deliver(2);
  const auto txs = g_server->items("transaction");
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(json::dump_compact(txs[0]["measurements"]),
            R"({"cost_usd": {"value": 0.25, "unit": "usd"}, "input_tokens": {"value": 1200.0, "unit": "none"}})");
  ASSERT_EQ(txs[0]["spans"].size(), 1u);
  EXPECT_FALSE(txs[0]["spans"][0].contains("measurements"));
  EXPECT_FALSE(txs[1].contains("measurements"));
}

TEST_F(TelemetryTest, TransactionStatusAndTheBodysVeryError) {
  init_sentry("portfolio-agent", "1.2.3");

  const std::string ok_name = "ok";
  const int value =
      quorvane::testing::run(io, sentry_transaction(ok_name, [](Transaction& tx) -> net::awaitable<int> {
                               tx.set_tag("phase", "late");
                               co_return 7;
                             }));
  EXPECT_EQ(value, 7);

  const auto thrown = std::make_exception_ptr(BuildFailed("spec had no name"));
  std::exception_ptr caught;
  const std::string failing_name = "failing";
  try {
    quorvane::testing::run(io, sentry_transaction(failing_name, [&](Transaction&) -> net::awaitable<void> {
                             co_await pause(1ms);
                             std::rethrow_exception(thrown);
                           }));
  } catch (const BuildFailed&) {
    caught = std::current_exception();
  }
  EXPECT_EQ(caught, thrown) << "the caller must see the very same error object";
  deliver(2);

  const auto txs = g_server->items("transaction");
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0]["contexts"]["trace"]["status"], "ok");
  EXPECT_EQ(txs[0]["contexts"]["trace"]["op"], "task");
  EXPECT_EQ(txs[0]["tags"]["phase"], "late");
  EXPECT_EQ(txs[0]["release"], "portfolio-agent@1.2.3");
  EXPECT_EQ(txs[1]["transaction"], "failing");
  EXPECT_EQ(txs[1]["contexts"]["trace"]["status"], "internal_error");
}

// Invalid UTF-8 in what a body records (child output, raw bytes) neither fails the caller nor the send.
TEST_F(TelemetryTest, InvalidUtf8IsReplacedNotRaised) {
  init_sentry("portfolio-agent");
  const std::string name = "bytes";
  const Tags tags{{"skill", "caf\xe9"}};
  const int got = quorvane::testing::run(
      io, sentry_transaction(name, "task", tags, [](Transaction&) -> net::awaitable<int> { co_return 3; }));
  EXPECT_EQ(got, 3);
  capture_event("output \xff\xfe end", "error");
  deliver(2);
  flush(kDeliver);
  EXPECT_EQ(g_server->items("transaction").at(0)["tags"]["skill"], "caf\uFFFD");
  EXPECT_EQ(g_server->items("event").at(0)["message"]["formatted"], "output \uFFFD\uFFFD end");
}

TEST_F(TelemetryTest, SpanDataStaysDataAndSpansNestUnderTheCurrentSpan) {
  init_sentry("marketplace");
  const std::string name = "bids";
  const Tags tags{{"origin", "cron"}};
  quorvane::testing::run(
      io, sentry_transaction(name, "task", tags, [](Transaction&) -> net::awaitable<void> {
        const Data outer_data{{"http.method", "GET"},
                              {"http.url", "https://example.test/projects"},
                              {"freelancer.rate_remaining", 42}};
        co_await sentry_span(
            "http.client", "freelancer GET /projects", outer_data, [](Span& span) -> net::awaitable<void> {
              span.set_data("http.status_code", 200);
              co_await sentry_span("db.query", [](Span&) -> net::awaitable<void> { co_return; });
            });
        const std::string failing_op = "parse";
        try {
          co_await sentry_span(failing_op, "reply body", [](Span&) -> net::awaitable<void> {
            throw std::logic_error("bad reply");
            co_return;
          });
        } catch (const std::logic_error&) {
        }
      }));
  deliver(1);

  const auto tx = g_server->items("transaction").at(0);
  const auto& trace = tx["contexts"]["trace"];
  const auto& spans = tx["spans"];
  ASSERT_EQ(spans.size(), 3u);
  const auto& outer = spans[0];
  const auto& inner = spans[1];
  const auto& failed = spans[2];

  EXPECT_EQ(outer["op"], "http.client");
  EXPECT_EQ(outer["description"], "freelancer GET /projects");
  EXPECT_EQ(
      outer["data"].dump(),
      R"({"http.method":"GET","http.url":"https://example.test/projects","freelancer.rate_remaining":42,)"
      R"("http.status_code":200})");
  EXPECT_FALSE(outer.contains("tags"));
  EXPECT_EQ(tx["tags"]["origin"], "cron");
  EXPECT_FALSE(tx["tags"].contains("http.method"));

  EXPECT_EQ(outer["parent_span_id"], trace["span_id"]);
  EXPECT_EQ(inner["parent_span_id"], outer["span_id"]);
  EXPECT_EQ(failed["parent_span_id"], trace["span_id"]);
  for (const auto& span : spans) EXPECT_EQ(span["trace_id"], trace["trace_id"]);
  EXPECT_EQ(outer["status"], "ok");
  EXPECT_EQ(failed["status"], "internal_error");
  EXPECT_EQ(failed["description"], "reply body");
  EXPECT_FALSE(failed.contains("data"));
  EXPECT_EQ(trace["status"], "ok");
  EXPECT_LE(outer["start_timestamp"].get<double>(), outer["timestamp"].get<double>());
}

// A gate between tasks on the loop: wait() returns once release() has been called.
class Gate {
 public:
  explicit Gate(net::io_context& io) : timer_(io, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait() {
    while (!open_) {
      auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
      (void)ec;
    }
  }
  void release() {
    open_ = true;
    timer_.cancel();
  }

 private:
  net::steady_timer timer_;
  bool open_ = false;
};

// Two builds overlap on the loop: each span must land in the transaction whose task opened it, whichever
// transaction opened last and whichever closes first. The gates force that order.
TEST_F(TelemetryTest, InterleavedTransactionsKeepTheirOwnSpans) {
  init_sentry("portfolio-agent");
  Gate first_open(io);
  Gate second_open(io);
  Gate first_closed(io);
  auto first = [&]() -> net::awaitable<void> {
    const std::string name = "first";
    co_await sentry_transaction(name, [&](Transaction&) -> net::awaitable<void> {
      first_open.release();
      co_await second_open.wait();  // the second transaction is the latest one opened now
      co_await sentry_span("first.step", [](Span&) -> net::awaitable<void> { co_return; });
    });
    first_closed.release();
  };
  auto second = [&]() -> net::awaitable<void> {
    co_await first_open.wait();
    const std::string name = "second";
    co_await sentry_transaction(name, [&](Transaction&) -> net::awaitable<void> {
      second_open.release();
      co_await first_closed.wait();
      co_await sentry_span("second.step", [](Span&) -> net::awaitable<void> { co_return; });
    });
  };
  auto both = [&]() -> net::awaitable<void> {
    bool first_done = false;
    net::co_spawn(co_await net::this_coro::executor, first(), [&](std::exception_ptr) { first_done = true; });
    co_await second();
    EXPECT_TRUE(first_done);
  };
  quorvane::testing::run(io, both());
  deliver(2);

  const auto txs = g_server->items("transaction");
  ASSERT_EQ(txs.size(), 2u);
  for (const auto& tx : txs) {
    SCOPED_TRACE(tx["transaction"].dump());
    ASSERT_EQ(tx["spans"].size(), 1u);
    EXPECT_EQ(tx["spans"][0]["op"], tx["transaction"].get<std::string>() + ".step");
    EXPECT_EQ(tx["spans"][0]["parent_span_id"], tx["contexts"]["trace"]["span_id"]);
  }
}

// A loop destroyed while a transaction's body waits (shutdown cancels pending tasks) must leave neither
// a current scope behind nor a binding to the dead loop.
TEST_F(TelemetryTest, ScopeOfADestroyedLoopStopsBeingCurrent) {
  init_sentry("portfolio-agent");
  std::string abandoned_trace;
  {
    net::io_context other;
    const std::string name = "abandoned";
    net::co_spawn(other,
                  sentry_transaction(name,
                                     [&](Transaction& tx) -> net::awaitable<void> {
                                       abandoned_trace = tx.trace_id();
                                       co_await pause(std::chrono::hours(1));
                                     }),
                  net::detached);
    other.run_for(20ms);
  }
  ASSERT_FALSE(abandoned_trace.empty());

  const std::string later_trace = quorvane::testing::run(
      io, sentry_span("later", [](Span& span) -> net::awaitable<std::string> { co_return span.trace_id(); }));
  EXPECT_NE(later_trace, abandoned_trace);

  const std::string name = "after";
  quorvane::testing::run(io,
                         sentry_transaction(name, [](Transaction&) -> net::awaitable<void> { co_return; }));
  deliver(1);
  const auto txs = g_server->items("transaction");
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0]["transaction"], "after");
}

TEST_F(TelemetryTest, LoggedErrorBecomesEventWithTypeTracebackAndEarlierBreadcrumbs) {
  quorvane::testing::ScopedCapture capture(log::Level::info);
  init_sentry("portfolio-agent");
  set_user_context("u-17");
  add_breadcrumb("picked skill", "build");
  const Data data{{"skill", "go"}, {"attempt", 2}};
  add_breadcrumb("retrying", "build", "warning", data);
  auto& logger = log::get("portfolio-agent");
  logger.info("fetching https://api.example.test/v1?key=abc123XYZsecret&page=2");
  try {
    throw BuildFailed("claude exited with 3");
  } catch (...) {
    logger.exception(log::Level::error, std::current_exception(), "Build failed for {}", "go");
  }
  logger.warning("warning only, no event");
  flush(kDeliver);

  const auto events = g_server->items("event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "portfolio-agent");
  EXPECT_EQ(event["message"]["formatted"], "Build failed for go");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "BuildFailed");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "claude exited with 3");
  EXPECT_NE(event["extra"]["traceback"].get<std::string>().find("BuildFailed: claude exited with 3"),
            std::string::npos);
  EXPECT_EQ(event["tags"]["component"], "portfolio-agent");
  EXPECT_EQ(event["tags"]["exception_type"], "BuildFailed");
  EXPECT_EQ(event["user"], (Json{{"id", "u-17"}}));

  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_GE(crumbs.size(), 3u);
  const auto& picked = crumbs[crumbs.size() - 3];
  const auto& retrying = crumbs[crumbs.size() - 2];
  const auto& fetching = crumbs[crumbs.size() - 1];
  EXPECT_EQ(picked["message"], "picked skill");
  EXPECT_EQ(picked["category"], "build");
  EXPECT_EQ(picked["level"], "info");
  EXPECT_FALSE(picked.contains("data")) << "no named values: no data at all, not an empty map";
  EXPECT_EQ(retrying["data"].dump(), R"({"skill":"go","attempt":2})");
  EXPECT_EQ(fetching["category"], "portfolio-agent");
  EXPECT_EQ(fetching["message"], "fetching https://api.example.test/v1?key=[Filtered]&page=2");
  for (const auto& envelope : g_server->envelopes())
    EXPECT_EQ(envelope.body.find("abc123XYZsecret"), std::string::npos);
}

TEST_F(TelemetryTest, EventWithoutErrorGetsComponentButNoExceptionType) {
  init_sentry("portfolio-agent");
  capture_event("disk almost full", "warning");
  flush(kDeliver);
  const auto events = g_server->items("event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["tags"], (Json{{"component", "portfolio-agent"}, {"host", this_host()}}));
  EXPECT_FALSE(events[0].contains("exception"));
}

TEST_F(TelemetryTest, HooksSetComponentWhateverTheEventHeld) {
  init_sentry("portfolio-agent");
  struct Case {
    const char* name;
    Json event;
    std::optional<log::ErrorInfo> error;
    Json expected_tags;
  };
  const std::vector<Case> cases{
      {"no tag map", Json{{"message", "m"}}, std::nullopt, Json{{"component", "portfolio-agent"}}},
      {"component replaced", Json{{"tags", {{"component", "other"}, {"k", "v"}}}}, std::nullopt,
       Json{{"component", "portfolio-agent"}, {"k", "v"}}},
      {"error type", Json::object(), log::ErrorInfo{"TimeoutError", "slow", ""},
       Json{{"component", "portfolio-agent"}, {"exception_type", "TimeoutError"}}},
      {"error without type", Json::object(), log::ErrorInfo{"", "?", ""},
       Json{{"component", "portfolio-agent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_before_send(c.event, Hint{c.error})["tags"], c.expected_tags);
    EXPECT_EQ(_before_send_transaction(c.event, Hint{})["tags"]["component"], "portfolio-agent");
  }
}

TEST_F(TelemetryTest, UserRecordLeavesOutEmptyFields) {
  struct Case {
    std::string id, username, email;
    Json expected;
  };
  const std::vector<Case> cases{
      {"7", "", "", Json{{"id", "7"}}},
      {"7", "", "a@example.test", Json{{"id", "7"}, {"email", "a@example.test"}}},
      {"7", "ann", "a@example.test", Json{{"id", "7"}, {"username", "ann"}, {"email", "a@example.test"}}},
  };
  init_sentry("portfolio-agent");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    g_server->clear();
    set_user_context("earlier", "someone", "x@example.test");
    set_user_context(c.id, c.username, c.email);
    capture_event("who", "info");
    flush(kDeliver);
    const auto events = g_server->items("event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["user"], c.expected);
  }
}

TEST_F(TelemetryTest, InstallCheckReportIsDeliveredBeforeReturnWithoutTags) {
  EXPECT_FALSE(client_initialized());
  init_client(g_server->dsn("checkkey", "9"), "quorvane-shared@1.0.11");
  EXPECT_TRUE(client_initialized());
  const std::string message = "quorvane-shared v1.0.11: missing dependencies: http, websocket";
  EXPECT_TRUE(capture_message_sync(message, "error", 2000ms));
  const auto envelopes = g_server->envelopes();  // no waiting: it must already be there
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].target, "/api/9/envelope/");
  const auto& event = envelopes[0].items.at(0).payload;
  EXPECT_EQ(envelopes[0].items[0].header["type"], "event");
  EXPECT_EQ(event["message"]["formatted"], message);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["release"], "quorvane-shared@1.0.11");
  EXPECT_EQ(event["tags"], Json::object());
}

TEST_F(TelemetryTest, FullQueueDropsAndCountsAndFlushSendsTheRest) {
  init_client(g_server->dsn(), "r@1");
  for (int i = 0; i < 105; ++i) capture_event("event " + std::to_string(i), "error");
  EXPECT_EQ(queued_count(), 100u);
  EXPECT_EQ(dropped_count(), 5u);
  flush(kDeliver);
  EXPECT_EQ(queued_count(), 0u);
  const auto events = g_server->items("event");
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events.front()["message"]["formatted"], "event 0");
  EXPECT_EQ(events.back()["message"]["formatted"], "event 99");
}

// Large envelopes fill the queue by bytes before they fill it by count: a Sentry that never answers
// holds at most about 512 KiB of them.
TEST_F(TelemetryTest, QueueIsBoundedByBytesToo) {
  init_client(g_server->dsn(), "r@1");
  for (int i = 0; i < 15; ++i) add_breadcrumb(std::to_string(i) + std::string(8000, 'b'));  // ~120 KB per event
  for (int i = 0; i < 6; ++i) capture_event("large " + std::to_string(i), "error");
  EXPECT_EQ(queued_count(), 4u);
  EXPECT_EQ(dropped_count(), 2u);
  flush(kDeliver);
  const auto events = g_server->items("event");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back()["message"]["formatted"], "large 3");
}

// A server that takes the connection and never answers must cost the caller nothing and the exit no more
// than the flush budget (one send step alone would wait 3 s).
TEST_F(TelemetryTest, SilentServerDelaysNeitherCallerNorExitBeyondBudget) {
  FakeSentry silent(FakeSentry::Mode::hang);
  init_client(silent.dsn(), "r@1");
  const std::string name = "work";
  for (int i = 0; i < 3; ++i) {
    const int got = quorvane::testing::run(
        io, sentry_transaction(name, [](Transaction&) -> net::awaitable<int> { co_return 1; }), 1000ms);
    EXPECT_EQ(got, 1);
  }
  io.restart();
  io.run_for(20ms);
  ASSERT_TRUE(silent.wait_for_requests(1, 5s)) << "the drain task never reached the server";
  EXPECT_GE(queued_count(), 1u);

  const auto start = std::chrono::steady_clock::now();
  flush(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

  const auto sync_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(capture_message_sync("unanswered", "error", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - sync_start, 2000ms);
}

// The loop stops (shutdown) while the drain task waits for an answer: the exit flush sends that
// envelope again instead of losing it.
TEST_F(TelemetryTest, ExitFlushResendsWhatTheStoppedLoopWasSending) {
  FakeSentry server(FakeSentry::Mode::hang_first);
  init_client(server.dsn(), "r@1");
  {
    net::io_context loop;
    bind_executor(loop.get_executor());
    capture_event("in flight at shutdown", "error");
    while (server.requests() < 1 && !loop.stopped()) loop.run_for(5ms);
    ASSERT_EQ(server.requests(), 1u);
  }
  EXPECT_EQ(queued_count(), 0u);
  flush(kDeliver);
  const auto events = server.items("event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event_id"], events[0]["event_id"]);
  EXPECT_EQ(events[1]["message"]["formatted"], "in flight at shutdown");
}

// A name server that never answers costs the exit flush and the install check's report no more than
// their budgets: resolving counts against the time-outs and is abandoned when they pass.
TEST_F(TelemetryTest, DeadNameServerDelaysNeitherExitNorInstallReport) {
  http::detail::set_resolve_delay_for_tests(10s);
  init_client("http://pubkey123@localhost:" + std::to_string(g_server->port()) + "/42", "r@1");
  capture_event("queued", "error");
  const auto start = std::chrono::steady_clock::now();
  flush(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

  const auto sync_start = std::chrono::steady_clock::now();
  EXPECT_FALSE(capture_message_sync("install check", "error", 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - sync_start, 2000ms);
  http::detail::set_resolve_delay_for_tests(0ms);
  EXPECT_EQ(g_server->requests(), 0u);
}

// A log line holding a long token-like run (a base64 blob in a child's stderr) and a megabyte line are
// masked, cut to a few KiB with a mark, and sent; no envelope item reaches 1 MiB.
TEST_F(TelemetryTest, HugeLogLinesAreMaskedCutAndSent) {
  quorvane::testing::ScopedCapture capture(log::Level::info);
  init_sentry("portfolio-agent");
  std::string blob;
  while (blob.size() < 60000) blob += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY+/9=";
  std::string ordinary = "Authorization: Bearer abcdefgh12345678 ";
  while (ordinary.size() < 1024 * 1024) ordinary += "lorem ipsum token=xyz dolor ";
  auto& logger = log::get("portfolio-agent");
  logger.error("gh failed: {}", blob);
  logger.error("{}", ordinary);
  flush(kDeliver);

  const auto events = g_server->items("event");
  ASSERT_EQ(events.size(), 2u);
  const auto first = events[0]["message"]["formatted"].get<std::string>();
  const auto second = events[1]["message"]["formatted"].get<std::string>();
  EXPECT_EQ(first.rfind("gh failed: QUJDREVG", 0), 0u);
  EXPECT_EQ(second.rfind("Authorization: Bearer [Filtered] lorem ipsum token=[Filtered] dolor", 0), 0u);
  for (const auto& text : {first, second}) {
    EXPECT_LE(text.size(), 8u * 1024);
    EXPECT_TRUE(text.ends_with("...[cut]"));
  }
  const auto& crumbs = events[1]["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_LE(crumbs.back()["message"].get<std::string>().size(), 8u * 1024);
  for (const auto& envelope : g_server->envelopes()) EXPECT_LT(envelope.body.size(), 1024u * 1024);
}

// A transaction records its first thousand spans; when they do not fit in 1 MiB the last are left out.
TEST_F(TelemetryTest, TransactionsKeepAThousandSpansWithinOneMebibyte) {
  init_sentry("portfolio-agent");
  struct Case {
    std::string name;
    int spans;
    std::size_t description_bytes;
  };
  const std::vector<Case> cases = {{"many small spans", 1100, 10}, {"large spans", 200, 6000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_server->clear();
    quorvane::testing::run(io, sentry_transaction(c.name, [&](Transaction&) -> net::awaitable<void> {
                             for (int i = 0; i < c.spans; ++i) {
                               const std::string description =
                                   std::to_string(i) + ":" + std::string(c.description_bytes, 'd');
                               co_await sentry_span("step", description, [](Span&) -> net::awaitable<void> { co_return; });
                             }
                           }));
    flush(kDeliver);
    const auto txs = g_server->items("transaction");
    ASSERT_EQ(txs.size(), 1u);
    const auto& spans = txs[0]["spans"];
    ASSERT_FALSE(spans.empty());
    EXPECT_LE(spans.size(), 1000u);
    if (c.description_bytes < 100) {
      EXPECT_EQ(spans.size(), 1000u);
    } else {
      EXPECT_LT(spans.size(), static_cast<std::size_t>(c.spans));
    }
    for (std::size_t i = 0; i < spans.size(); ++i)
      EXPECT_EQ(spans[i]["description"].get<std::string>().rfind(std::to_string(i) + ":", 0), 0u);
    for (const auto& envelope : g_server->envelopes()) EXPECT_LT(envelope.body.size(), 1024u * 1024);
  }
}

std::chrono::system_clock::time_point parse_utc(const std::string& text) {
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7 ||
      !text.ends_with("Z"))
    throw std::runtime_error("not an RFC 3339 UTC time: " + text);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// The envelope header says when it was sent, in UTC, whatever the local time zone.
TEST_F(TelemetryTest, SentAtIsUtcAndStampedWhenSent) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  init_client(g_server->dsn(), "r@1");
  capture_event("queued early", "error");
  const auto queued = std::chrono::system_clock::now();
  // The event waits in the queue a while before anything sends it.
  std::this_thread::sleep_for(300ms);
  flush(kDeliver);
  const auto sent = std::chrono::system_clock::now();
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  const auto envelopes = g_server->envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto stamp = parse_utc(envelopes[0].header["sent_at"].get<std::string>());
  EXPECT_GE(stamp, queued + 300ms);
  EXPECT_LE(stamp, sent + 1ms);
}

TEST(DsnTest, ParsesEndpointAndAuth) {
  struct Case {
    std::string dsn;
    std::string url;
    std::string key;
  };
  const std::vector<Case> cases{
      {"https://abc@o1.ingest.example.test/123", "https://o1.ingest.example.test/api/123/envelope/", "abc"},
      {"http://k@localhost:9000/sentry/sub/7", "http://localhost:9000/sentry/sub/api/7/envelope/", "k"},
      {"https://pub:legacy@host.example.test/5/", "https://host.example.test/api/5/envelope/", "pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto dsn = Dsn::parse(c.dsn);
    EXPECT_EQ(dsn.envelope_url(), c.url);
    EXPECT_EQ(dsn.auth_header(),
              "Sentry sentry_version=7, sentry_key=" + c.key + ", sentry_client=quorvane-native/1.0");
  }
}

TEST(DsnTest, RejectsMalformedWithoutEchoingTheKey) {
  for (const std::string bad :
       {"abc@host/1", "ftp://abc@host/1", "https://host/1", "https://seekrit@host/", "https://seekrit@host",
        "https://seekrit@:80/1", "https://seekrit@host:x/1"}) {
    SCOPED_TRACE(bad);
    try {
      Dsn::parse(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("seekrit"), std::string::npos);
    }
  }
}

TEST(ScrubTest, MasksCredentialsInText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"GET /x?key=abc123&b=1", "GET /x?key=[Filtered]&b=1"},
      {"token=tok_999 end", "token=[Filtered] end"},
      {"https://h/p?api_key=AAA&access_token=BBB#f",
       "https://h/p?api_key=[Filtered]&access_token=[Filtered]#f"},
      {"Authorization: Bearer eyJhbGciOi.abc", "Authorization: Bearer [Filtered]"},
      {"X-Agent-Key: agentkey-77", "X-Agent-Key: [Filtered]"},
      {"{'x-api-key': 'k-123456'}", "{'x-api-key': '[Filtered]'}"},
      {"sent with bearer abcdefgh12345678", "sent with bearer [Filtered]"},
      {"uses zq9-configured-anthropic-secret now", "uses [Filtered] now"},
      {"key sk-ant-api03-abcdefghijkl leaked", "key [Filtered] leaked"},
      {"component=portfolio-agent tokens=12 monkeys", "component=portfolio-agent tokens=12 monkeys"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(scrub(c.input), c.expected);
  }
}

// The scanners take a long run of token-like characters and a megabyte of text in one linear pass.
TEST(ScrubTest, LongRunsAreScannedWhole) {
  const std::string run(60000, 'a');
  EXPECT_EQ(scrub(run), run);
  EXPECT_EQ(scrub("x?api_key=" + run + "&y=1"), "x?api_key=[Filtered]&y=1");
  EXPECT_EQ(scrub("Authorization: Bearer " + run), "Authorization: Bearer [Filtered]");
  EXPECT_EQ(scrub("ghp_" + run + " done"), "[Filtered] done");
  std::string megabyte;
  std::string expected;
  while (megabyte.size() < 1024 * 1024) {
    megabyte += "call sk-ant-api03-abcdefghijkl with secret=s3 ";
    expected += "call [Filtered] with secret=[Filtered] ";
  }
  EXPECT_EQ(scrub(megabyte), expected);
}

TEST(ScrubTest, MasksValuesUnderCredentialKeysInJson) {
  const Json in = Json{{"headers", {{"X-Agent-Key", "v1"}, {"Accept", "json"}}},
                       {"n", 3},
                       {"list", Json::array({"a?token=1", "plain"})},
                       {"input_tokens", 12}};
  const Json expected = Json{{"headers", {{"X-Agent-Key", "[Filtered]"}, {"Accept", "json"}}},
                             {"n", 3},
                             {"list", Json::array({"a?token=[Filtered]", "plain"})},
                             {"input_tokens", 12}};
  EXPECT_EQ(scrub(in), expected);
}

}  // namespace
}  // namespace quorvane::telemetry

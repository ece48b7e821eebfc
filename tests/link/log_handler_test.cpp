/*
 * Runs a real AgentWSClient against a fake WebSocket server and checks which log records a
 * WebSocketLogHandler puts on the link, in what shape and at what moments. A record goes from its
 * logger through the sink to the client and reaches the server as a "log" message, which the
 * helpers parse back out of the received texts. Delivery is asynchronous, so the tests start the
 * client inside a coroutine and wait with eventually() for each condition they depend on. What
 * must not arrive is checked after the coroutine has ended.
 */
#include "quorvane/link/log_handler.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "link/link_test_support.hpp"

namespace quorvane::link::test {
namespace {

namespace net = boost::asio;

// The "log" messages the server received, as (level, message) and their data objects.
std::vector<Json> log_data_received(const fakes::WsServer& server) {
  std::vector<Json> out;
  for (const auto& text : server.texts()) {
    const auto message = json::parse(text);
    // Other message types share the connection and are skipped, so counts and indexes in the tests
    // refer to log messages alone, in arrival order.
    if (message["type"] == "log") out.push_back(message["data"]);
  }
  return out;
}

std::vector<std::string> forwarded_messages(const fakes::WsServer& server) {
  std::vector<std::string> out;
  for (const auto& data : log_data_received(server)) out.push_back(data["message"].get<std::string>());
  return out;
}

bool forwarded(const fakes::WsServer& server, const std::string& message) {
  const auto all = forwarded_messages(server);
  return std::find(all.begin(), all.end(), message) != all.end();
}

class ForwarderTest : public LinkTest {
 protected:
  void TearDown() override {
    // The root logger outlives the fixture while the sink is tied to this fixture's client, so it
    // comes off before the members are destroyed. A test that never called attach() passes through
    // here too.
    log::root().remove_sink(handler);
    LinkTest::TearDown();
  }

  // Attached at the root so that it sees every logger, the link's own included.
  void attach() { log::root().add_sink(handler); }

  // Must stay declared before handler, which is built from it: members initialise in declaration
  // order.
  AgentWSClient client{"agent", "i", server.base_url(), "k", quiet_timings()};
  std::shared_ptr<WebSocketLogHandler> handler = std::make_shared<WebSocketLogHandler>(client);
};

TEST_F(ForwarderTest, SuppressesExactlyTheLinkAndWebSocketLoggers) {
  attach();
  struct Case {
    std::string logger;
    bool sent;
  };
  // Names are matched whole. "websocket.client" is held back while "websocket.client2" goes out,
  // which rules out a prefix test, and "shared.ws_client.extra" goes out although its parent is
  // held back, which rules out suppressing children.
  const std::vector<Case> cases = {
      {"shared.ws_client", false},      {"websocket", false},          {"websocket.client", false},
      {"websocket.protocol", false},    {"shared.ws_client.extra", true}, {"websocket.client2", true},
      {"shared", true},                 {"portfolio-agent", true},
  };
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }
    for (const auto& c : cases) log::get(c.logger).info("from {}", c.logger);
    // Logged last: with messages arriving in order, the marker's arrival means the earlier records
    // had their turn, so a count of zero below means suppressed, not late.
    log::get("portfolio-agent").info("marker");
    {
      const bool reached = co_await eventually([&] { return forwarded(server, "marker"); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  const auto messages = forwarded_messages(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logger);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "from " + c.logger), c.sent ? 1 : 0);
  }
  // The link's own lines ("WS connected: agent", ...) never went over the link.
  for (const auto& m : messages) EXPECT_EQ(m.rfind("WS ", 0), std::string::npos) << m;
}

TEST_F(ForwarderTest, SendsLevelMessageAndTracebackInOrder) {
  attach();
  auto& agent = log::get("portfolio-agent");
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }
    agent.debug("one {}", 1);
    agent.warning("two");
    try {
      try {
        throw std::invalid_argument("inner cause");
      } catch (...) {
        // Keeps the invalid_argument inside the runtime_error, so the exception pointer taken
        // below carries both and the traceback can show the chain.
        std::throw_with_nested(std::runtime_error("build broke"));
      }
    } catch (...) {
      agent.exception(log::Level::error, std::current_exception(), "failed: {}", "skill");
    }
    agent.exception(log::Level::critical, nullptr, "no error attached");
    {
      // Exactly the four records logged above. The client's own connection lines also reach the
      // root sink, but their logger is suppressed and they don't disturb the count.
      const bool reached = co_await eventually([&] { return log_data_received(server).size() == 4; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  const auto data = log_data_received(server);
  ASSERT_EQ(data.size(), 4u);
  // Comparing the dumped text also pins the key order and shows that a record without an exception
  // has no "extra" key. The null exception pointer in the last record gives the same plain shape.
  EXPECT_EQ(json::dump_compact(data[0]), R"({"level": "debug", "message": "one 1"})");
  EXPECT_EQ(json::dump_compact(data[1]), R"({"level": "warning", "message": "two"})");
  EXPECT_EQ(data[2]["level"], "error");
  EXPECT_EQ(data[2]["message"], "failed: skill");
  ASSERT_EQ(data[2]["extra"].size(), 1u);
  const auto traceback = data[2]["extra"]["traceback"].get<std::string>();
  // The cause first, then the error itself.
  const auto cause = traceback.find("invalid_argument: inner cause");
  const auto error = traceback.find("build broke");
  ASSERT_NE(cause, std::string::npos) << traceback;
  ASSERT_NE(error, std::string::npos) << traceback;
  EXPECT_LT(cause, error) << traceback;
  EXPECT_EQ(json::dump_compact(data[3]), R"({"level": "critical", "message": "no error attached"})");
}

TEST_F(ForwarderTest, UsesTheSinksFormatterWhenSet) {
  handler->set_formatter([](const log::Record& r) { return "[" + r.logger + "] " + r.message; });
  // Attached to this logger instead of the root, so it has to be removed by hand at the end;
  // TearDown only takes it off the root.
  log::get("portfolio-agent").add_sink(handler);
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }
    log::get("portfolio-agent").info("formatted");
    {
      const bool reached = co_await eventually([&] { return forwarded(server, "[portfolio-agent] formatted"); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());
  log::get("portfolio-agent").remove_sink(handler);
}

TEST_F(ForwarderTest, DropsWhatCannotGoOutAndNeverSendsItLater) {
  attach();
  auto& agent = log::get("portfolio-agent");
  // Before the loop runs: dropped here, still written by the other sinks.
  agent.warning("during start-up");
  EXPECT_TRUE(capture->contains("during start-up"));

  run([&]() -> net::awaitable<void> {
    co_await client.start();
    // The connection isn't up merely because start() has returned. A record logged in this gap is
    // dropped, not queued for the connection.
    agent.info("while connecting");
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }

    // The link is up by now, yet a record from a thread other than the loop's isn't forwarded.
    // Joining first fixes the order: this record comes before "first up", so it is already decided
    // when that one arrives.
    std::thread other([&] { agent.info("from another thread"); });
    other.join();
    agent.info("first up");

    {
      const bool reached = co_await eventually([&] { return forwarded(server, "first up"); });
      EXPECT_TRUE(reached);
    }
    server.drop();
    {
      const bool reached = co_await eventually([&] { return !client.connected(); });
      EXPECT_TRUE(reached);
    }
    agent.info("while down");
    {
      // The count includes the dropped connection, so 2 means one reconnect.
      const bool reached = co_await eventually([&] { return server.connections() == 2 && client.connected(); });
      EXPECT_TRUE(reached);
    }
    agent.info("back up");
    {
      const bool reached = co_await eventually([&] { return forwarded(server, "back up"); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
    agent.info("after stop");
  }());
  agent.info("after the loop");

  // Compares the whole list, so a dropped record that was replayed after the reconnect would fail
  // the test.
  EXPECT_EQ(forwarded_messages(server), (std::vector<std::string>{"first up", "back up"}));
  EXPECT_TRUE(capture->contains("from another thread"));
  EXPECT_TRUE(capture->contains("while down"));
}

TEST_F(ForwarderTest, OutlivedClientDropsQueuedRecords) {
  // A record scheduled just before its client goes away is dropped, not sent through a dead client.
  auto short_lived = std::make_unique<AgentWSClient>("agent", "i", server.base_url(), "k", quiet_timings());
  auto sink = std::make_shared<WebSocketLogHandler>(*short_lived);
  log::get("portfolio-agent").add_sink(sink);
  run([&]() -> net::awaitable<void> {
    co_await short_lived->start();
    {
      const bool reached = co_await eventually([&] { return short_lived->connected(); });
      EXPECT_TRUE(reached);
    }
    // There is no co_await from here to reset(), so the coroutine keeps the loop busy and work
    // scheduled for this record can't run until the client is gone.
    log::get("portfolio-agent").info("orphan");
    log::get("portfolio-agent").remove_sink(sink);
    short_lived.reset();
    {
      // Waiting for the server to see the connection close also lets the loop run what was left
      // over, before the final check looks for the record.
      const bool reached = co_await eventually([&] { return server.open_connections() == 0; });
      EXPECT_TRUE(reached);
    }
  }());
  EXPECT_FALSE(forwarded(server, "orphan"));
}

}  // namespace
}  // namespace quorvane::link::test

/*
 * Runs AgentWSClient against a WebSocket server on loopback and compares the frames the server
 * received, the client's log lines and its connected state. LinkTest supplies the context, the
 * server and the log capture, and shrinks design waits a thousandfold, so 5 s of back-off take 5
 * ms unless a test sets the scale to 1. Tests usually start the client, wait with eventually for a
 * visible effect, act, stop the client and then compare. Inside the coroutines they use EXPECT,
 * since the plain return in ASSERT is not allowed there.
 */
#include "quorvane/link/agent_ws_client.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "fakes/tls/test_ca.hpp"
#include "link/link_test_support.hpp"
#include "quorvane/http/resolve.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::link::test {
namespace {

namespace net = boost::asio;

// The settings instance is built once per process: give it the values these tests expect first.
const bool settings_environment = [] {
  ::setenv("WS_URL", "ws://settings.invalid/ws/agent//", 1);
  ::setenv("AGENT_API_KEY", "", 1);
  // The result serves only to run the lambda as an initialiser, ahead of the tests.
  // BuildsInstanceIdAndUrl asserts it.
  return true;
}();

std::string this_host() {
  // gethostname need not terminate a name it has to cut short. The buffer starts out as zeros and
  // the call is told of one byte less, so a terminator is left in any case.
  char buffer[HOST_NAME_MAX + 1] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

// A port on which nothing listens.
unsigned short closed_port(net::io_context& io) {
  // The system picks a free port, and the acceptor closes on return, so a connection to that port
  // is refused.
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Keeps order and repeats, so a test can compare the result with a complete list and also notice a
// line that should not be there.
std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

TEST(AgentWSClientConstruction, BuildsInstanceIdAndUrl) {
  ASSERT_TRUE(settings_environment);
  struct Case {
    std::string name, instance_id, base, key, expected_id, expected_url;
  };
  const std::string host_id = "portfolio-agent-" + this_host();
  // The id is appended after the base has lost all its trailing slashes, so "/ws/agent///" and
  // "/ws/agent" lead to the same URL. The key goes in without percent-encoding: a space, & and %
  // stay as they are. The default id is the component name, a dash and the host name.
  const std::vector<Case> cases = {
      {"all given", "inst-1", "ws://h:1/ws/agent", "k", "inst-1", "ws://h:1/ws/agent/inst-1?key=k"},
      {"several trailing slashes", "i", "wss://h/ws/agent///", "k", "i", "wss://h/ws/agent/i?key=k"},
      {"key inserted as is", "i", "ws://h/a", "a b&c=d%", "i", "ws://h/a/i?key=a b&c=d%"},
      {"default instance id", "", "ws://h/a", "k", host_id, "ws://h/a/" + host_id + "?key=k"},
      {"settings base, slashes removed", "i", "", "k", "i", "ws://settings.invalid/ws/agent/i?key=k"},
      {"empty key setting", "i", "ws://h/a", "", "i", "ws://h/a/i?key="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor takes no context and opens nothing, so the URL can be checked without a
    // server.
    AgentWSClient client("portfolio-agent", c.instance_id, c.base, c.key);
    EXPECT_EQ(client.instance_id(), c.expected_id);
    EXPECT_EQ(client.ws_url(), c.expected_url);
    EXPECT_FALSE(client.connected());
  }
}

TEST_F(LinkTest, ConnectsWithInstanceAndKeyAndSaysOnlineFirst) {
  // The extra slash on the base must not show up in the target that the server sees.
  AgentWSClient client("portfolio-agent", "inst-1", server.base_url() + "/", "s3cret", quiet_timings());
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      // Waits for both ends, because the server receiving the first frame and the client counting
      // as connected are separate events.
      const bool reached = co_await eventually([&] { return server.texts().size() == 1 && client.connected(); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  ASSERT_EQ(server.handshakes().size(), 1u);
  EXPECT_EQ(server.handshakes()[0].target, "/ws/agent/inst-1?key=s3cret");
  EXPECT_EQ(server.handshakes()[0].instance_id, "inst-1");
  EXPECT_EQ(server.handshakes()[0].key, "s3cret");

  const auto online = json::parse(server.texts().at(0));
  EXPECT_EQ(online["type"], "status");
  EXPECT_EQ(online["component"], "portfolio-agent");
  EXPECT_EQ(online["instance_id"], "inst-1");
  EXPECT_EQ(online["data"], Json::parse(R"({"status": "online"})"));
  EXPECT_FALSE(client.connected());

  // Close code 1000 from stop; the line with the URL shows no query.
  EXPECT_EQ(server.close_codes(), std::vector<std::uint16_t>{1000});
  const auto lines = link_lines();
  const std::vector<std::string> expected = {
      "WS client starting for portfolio-agent", "WS connecting to " + server.base_url() + "/inst-1",
      "WS connected: portfolio-agent", "WS client stopped for portfolio-agent"};
  // The whole list is compared. The connecting line therefore has to end after the instance id,
  // without the ?key= part, and no other line may appear.
  EXPECT_EQ(lines, expected);
}

TEST_F(LinkTest, EveryConnectSendsOnlineBeforeHandlingAnything) {
  // The server speaks first on every connection; the callback answers "busy", so the order in which the
  // server receives frames shows what the client did first.
  WsBehaviour behaviour;
  behaviour.greeting = {R"({"type": "task", "data": {"n": 1}})"};
  server.set_behaviour(behaviour);
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  std::vector<Json> seen;
  // The callback sends from within the handling of a frame, so a send has to work while the client
  // is busy with a message.
  client.on_task([&](Json data) -> net::awaitable<void> {
    seen.push_back(data);
    co_await client.send_status("busy");
  });
  // What the service's systemd status shows comes from here, not from the log lines.
  std::vector<std::string> states;
  client.on_state([&](const LinkState& state) {
    states.push_back(state.connected ? "connected" : "reconnect in " + std::to_string(state.reconnect_in.count()));
  });

  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts(1).size() == 2; });
      EXPECT_TRUE(reached);
    }
    server.close(1000);  // normal close: reconnect after 5 s (scaled), attempt 1
    {
      // Frames are kept per connection, counted from 1. Two frames on the second one mean that the
      // client has reconnected, said online and answered the new greeting.
      const bool reached = co_await eventually([&] { return server.texts(2).size() == 2; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  for (std::size_t connection : {1u, 2u}) {
    SCOPED_TRACE(connection);
    const auto frames = parsed(server.texts(connection));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["data"]["status"], "online");
    EXPECT_EQ(frames[1]["data"]["status"], "busy");
  }
  EXPECT_EQ(seen, (std::vector<Json>{Json::parse(R"({"n": 1})"), Json::parse(R"({"n": 1})")}));
  EXPECT_EQ(count_lines_starting("WS connection closed"), 0u);
  EXPECT_EQ(with_prefix(link_lines(), "WS reconnecting"),
            std::vector<std::string>{"WS reconnecting agent in 5s (attempt 1)"});
  // reconnect_in carries the design wait of 5 s and not the scaled one. The list ends with
  // connected although stop has run, so stopping on purpose reports no state.
  EXPECT_EQ(states, (std::vector<std::string>{"connected", "reconnect in 5", "connected"}));
}

TEST_F(LinkTest, UnreachableServerBacksOffWithGrowingWaits) {
  const std::string key = "never-logged-key";
  const std::string base = "ws://127.0.0.1:" + std::to_string(closed_port(io)) + "/ws/agent";
  AgentWSClient client("agent", "i", base, key, quiet_timings());
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      // Before the sixth line the client has waited 5 + 10 + 30 + 60 + 60 = 165 s by design, about
      // 165 ms at this scale.
      const bool reached = co_await eventually([&] { return count_lines_starting("WS reconnecting") >= 6; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  const auto waits = with_prefix(link_lines(), "WS reconnecting");
  // The wait grows over four attempts and then stays at 60 s, while the attempt number goes on
  // counting.
  const std::vector<std::string> expected = {
      "WS reconnecting agent in 5s (attempt 1)",  "WS reconnecting agent in 10s (attempt 2)",
      "WS reconnecting agent in 30s (attempt 3)", "WS reconnecting agent in 60s (attempt 4)",
      "WS reconnecting agent in 60s (attempt 5)", "WS reconnecting agent in 60s (attempt 6)"};
  // More attempts may be logged before stop takes effect, so only the first six lines are
  // compared.
  ASSERT_GE(waits.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 6), expected);

  // Each failed attempt: the connecting line, a WARNING, a DEBUG line and then its wait.
  const auto records = capture->records();
  // The pointers refer into records, which has to stay unchanged while they are in use.
  std::vector<const log::Record*> link;
  for (const auto& r : records)
    if (r.logger == "shared.ws_client") link.push_back(&r);
  struct Step {
    log::Level level;
    std::string prefix;
  };
  const std::vector<Step> first_attempt = {{log::Level::info, "WS client starting for agent"},
                                           {log::Level::info, "WS connecting to " + base},
                                           {log::Level::warning, "WS connect failed for agent: "},
                                           {log::Level::debug, "WS connection error for agent: "},
                                           {log::Level::info, "WS reconnecting agent in 5s"}};
  ASSERT_GE(link.size(), first_attempt.size());
  for (std::size_t i = 0; i < first_attempt.size(); ++i) {
    SCOPED_TRACE(first_attempt[i].prefix);
    EXPECT_EQ(link[i]->level, first_attempt[i].level);
    EXPECT_EQ(link[i]->message.rfind(first_attempt[i].prefix, 0), 0u) << link[i]->message;
  }
  // Looks through the records of all loggers and levels, not just the link's own, so a key in a
  // debug line fails the test too.
  for (const auto& r : records) EXPECT_EQ(r.message.find(key), std::string::npos) << r.message;
  EXPECT_EQ(count_lines_starting("WS connected"), 0u);
}

TEST_F(LinkTest, FailedOpeningsAreReportedWithoutTheKey) {
  struct Case {
    std::string name;
    std::string base;  // empty: the loopback server
    WsBehaviour behaviour;
    std::string expected_error;  // part of the WARNING line
  };
  WsBehaviour wrong_key;
  wrong_key.expected_key = "other";
  WsBehaviour refused;
  refused.reject_status = 503;
  // The first two cases are turned down by the server during the upgrade. The last two never get
  // that far, because port 99999 is above 65535 and http is not a WebSocket scheme; the expected
  // text shows the URL without its query.
  const std::vector<Case> cases = {
      {"refused upgrade", "", refused, "HTTP 503"},
      {"key not accepted", "", wrong_key, "HTTP 403"},
      {"invalid port", "ws://127.0.0.1:99999/ws/agent", {}, "ws://127.0.0.1:99999/ws/agent/i isn't a valid"},
      {"not a websocket scheme", "http://127.0.0.1/ws/agent", {}, "isn't a valid WebSocket URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    server.set_behaviour(c.behaviour);
    // The distance from the start of the vector is the case's index, which gives each case its own
    // key: top-secret-0, top-secret-1 and so on.
    const std::string secret = "top-secret-" + std::to_string(&c - cases.data());
    AgentWSClient client("agent", "i", c.base.empty() ? server.base_url() : c.base, secret, quiet_timings());
    run([&]() -> net::awaitable<void> {
      co_await client.start();
      {
        // The reconnecting line comes after the failure line of the same attempt, so once it is
        // there the WARNING can be looked up.
        const bool reached = co_await eventually([&] { return count_lines_starting("WS reconnecting") >= 1; });
        EXPECT_TRUE(reached);
      }
      co_await client.stop();
    }());
    const auto failures = with_prefix(link_lines(), "WS connect failed for agent: ");
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find(c.expected_error), std::string::npos) << failures[0];
    for (const auto& r : capture->records()) EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
  }
}

TEST_F(LinkTest, AbnormalEndsAreLoggedAndNormalOnesAreNot) {
  struct Case {
    std::string name;
    std::function<void()> end;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"close 1000", [&] { server.close(1000); }, false},
      {"close 1001", [&] { server.close(1001); }, false},
      {"close 1011", [&] { server.close(1011); }, true},
      {"close 4000", [&] { server.close(4000); }, true},
      {"no close frame", [&] { server.drop(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
    // The server is shared by the cases and its connection count goes on, so this case's first
    // connection is before + 1 and the reconnect is before + 2.
    const auto before = server.connections();
    run([&]() -> net::awaitable<void> {
      co_await client.start();
      {
        // The connection must be fully up before it is ended. Otherwise the case could test a
        // failed opening instead.
        const bool reached = co_await eventually([&] { return client.connected() && server.texts(before + 1).size() == 1; });
        EXPECT_TRUE(reached);
      }
      c.end();
      {
        const bool reached = co_await eventually([&] { return server.connections() == before + 2; });
        EXPECT_TRUE(reached);
      }
      co_await client.stop();
    }());
    const auto lines = link_lines();
    const auto reconnect = std::find(lines.begin(), lines.end(), "WS reconnecting agent in 5s (attempt 1)");
    ASSERT_NE(reconnect, lines.end());
    // The closed line has to stand directly before the reconnecting line. The comparison with
    // begin() guards the step back when there is no earlier line.
    const bool closed_line = reconnect != lines.begin() && *(reconnect - 1) == "WS connection closed for agent";
    EXPECT_EQ(closed_line, c.logged);
    EXPECT_EQ(count_lines_starting("WS connection closed"), c.logged ? 1u : 0u);
    EXPECT_EQ(count_lines_starting("WS connection error"), 0u);
  }
}

TEST_F(LinkTest, CallbacksRunInOrderAndAFailureSkipsTheRest) {
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  std::vector<std::string> calls;
  auto first = client.on_task([&](Json data) -> net::awaitable<void> {
    calls.push_back("task1 " + json::dump_compact(data));
    // The object test comes first because value() works only on objects, and this callback is also
    // handed null.
    if (data.is_object() && data.value("fail", false)) throw std::runtime_error("first callback broke");
    co_return;
  });
  client.on_task([&](Json data) -> net::awaitable<void> {
    calls.push_back("task2 " + json::dump_compact(data));
    co_return;
  });
  client.on_instruction([&](Json data) -> net::awaitable<void> {
    calls.push_back("instruction " + json::dump_compact(data));
    co_return;
  });
  EXPECT_TRUE(static_cast<bool>(first));

  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts().size() == 1; });
      EXPECT_TRUE(reached);
    }
    server.send(R"({"type": "task", "data": {"fail": true}})");
    server.send(R"({"type": "task"})");
    server.send(R"({"type": "task", "data": null})");
    server.send(R"({"type": "instruction", "data": [1, "x"]})");
    {
      // Six calls from four frames: the failing task reaches the first callback alone, the two
      // other tasks reach both, and the instruction has a single callback. A frame without data
      // arrives as {}, while an explicit null stays null.
      const bool reached = co_await eventually([&] { return calls.size() == 6; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  const std::vector<std::string> expected = {
      R"(task1 {"fail": true})", "task1 {}", "task2 {}", "task1 null", "task2 null", R"(instruction [1, "x"])"};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(with_prefix(link_lines(), "Error in WS message handler"),
            std::vector<std::string>{"Error in WS message handler (agent, type=task): first callback broke"});
  // A callback that throws costs its own message but not the connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(LinkTest, IgnoresWhatIsNotAMessageAndLogsUnknownTypes) {
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  std::vector<Json> tasks;
  client.on_task([&](Json data) -> net::awaitable<void> {
    tasks.push_back(data);
    co_return;
  });
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts().size() == 1; });
      EXPECT_TRUE(reached);
    }
    // Of these nine frames the first five are not JSON objects and are skipped without a log line,
    // and pong is a known type that needs no action. The last three are reported as unknown, with
    // a missing type shown as None and a numeric one as its number.
    for (const char* frame : {"not json", "[1, 2]", "42", "\"task\"", "null", "{\"type\": \"pong\"}",
                              "{\"type\": \"weird\", \"data\": {}}", "{\"data\": {}}", "{\"type\": 7}"})
      server.send(frame);
    // A binary frame holding JSON text is treated like a text frame, including UTF-8 beyond ASCII.
    server.send(R"({"type": "task", "data": {"n": 1}})", /*binary=*/true);
    server.send("{\"type\": \"task\", \"data\": {\"s\": \"caf\xc3\xa9\"}}", /*binary=*/true);
    server.send(R"({"type": "task", "data": {"n": 2}})");
    {
      // Frames are handled in the order sent, so when the last task has arrived, the odd ones
      // before it have been dealt with as well.
      const bool reached = co_await eventually([&] { return tasks.size() == 3; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  EXPECT_EQ(tasks, (std::vector<Json>{Json::parse(R"({"n": 1})"), Json::parse("{\"s\": \"caf\xc3\xa9\"}"),
                                      Json::parse(R"({"n": 2})")}));
  const std::vector<std::string> unknown = {"Unknown WS message type: weird", "Unknown WS message type: None",
                                            "Unknown WS message type: 7"};
  EXPECT_EQ(with_prefix(link_lines(), "Unknown WS message type"), unknown);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(count_lines_starting("WS connection"), 0u);
  for (const auto& r : capture->records()) EXPECT_LT(r.level, log::Level::warning) << r.message;
}

TEST_F(LinkTest, StatusMessageBytesAreExact) {
  AgentWSClient client("portfolio-agent", "inst-1", server.base_url(), "k", quiet_timings());
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }
    Json detail = Json::object();
    // The UTF-8 bytes of é, a check mark and an emoji. On the wire they must be ASCII escapes, the
    // emoji as a surrogate pair.
    detail["skill"] = "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80";
    detail["n"] = 3;
    co_await client.send_status("busy", "portfolio_build", detail);
    // The empty detail object is left out of the frame altogether, whereas the heartbeat below
    // keeps its empty data.
    co_await client.send_status("idle", "", Json::object());
    co_await client.send_log("warning", "disk low", Json::parse(R"({"free": 1})"));
    co_await client.send_heartbeat();
    {
      // The four sends and the online status before them.
      const bool reached = co_await eventually([&] { return server.texts().size() == 5; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  // Group 1 takes all the text before the timestamp, and the pattern itself consumes the final
  // brace. That is why the bodies below lack their last }. The time is UTC, and its six-digit
  // fraction may be missing.
  const std::regex stamp(R"re(^(.*), "timestamp": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"\}$)re");
  const std::string head = R"({"type": "status", "component": "portfolio-agent", "instance_id": "inst-1", )";
  const std::vector<std::string> bodies = {
      head + R"("data": {"status": "online"})",
      head + R"("data": {"status": "busy", "task": "portfolio_build", "detail": {"skill": "caf\u00e9 \u2713 \ud83d\ude00", "n": 3}})",
      head + R"("data": {"status": "idle"})",
      R"({"type": "log", "component": "portfolio-agent", "instance_id": "inst-1", "data": {"level": "warning", "message": "disk low", "extra": {"free": 1}})",
      R"({"type": "heartbeat", "component": "portfolio-agent", "instance_id": "inst-1", "data": {})",
  };
  const auto texts = server.texts();
  ASSERT_EQ(texts.size(), bodies.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(texts[i], m, stamp));
    EXPECT_EQ(m[1].str(), bodies[i]);
    EXPECT_TRUE(server.received()[i].text);
  }
}

TEST_F(LinkTest, SendsFromManyTasksAtOnceStayWholeFrames) {
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  constexpr int senders = 40;
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return client.connected(); });
      EXPECT_TRUE(reached);
    }
    int finished = 0;
    for (int n = 0; n < senders; ++n) {
      // n is copied because the loop goes on changing it. client and finished are references; they
      // stay valid because the wait below lasts until all the senders are through.
      net::co_spawn(
          io,
          [&client, &finished, n]() -> net::awaitable<void> {
            // Letters repeat after 26 senders, so 0 and 26 both send 'a'. The number at the end
            // tells them apart, and 16 KiB give interleaved writes a chance to show.
            co_await client.send_log("info", std::string(16 * 1024, static_cast<char>('a' + n % 26)) + std::to_string(n));
            ++finished;
          },
          net::detached);
    }
    {
      const bool reached = co_await eventually([&] { return finished == senders && server.texts().size() == senders + 1; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  const auto frames = parsed(server.texts());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(senders + 1));
  for (int n = 0; n < senders; ++n) {
    // Frame 0 is the online status, so sender n is found at n + 1. Sends must go out in the order
    // they were started, each one whole.
    const auto message = frames[n + 1]["data"]["message"].get<std::string>();
    EXPECT_EQ(message, std::string(16 * 1024, static_cast<char>('a' + n % 26)) + std::to_string(n));
  }
}

TEST_F(LinkTest, SilentPeerIsDroppedAndAnsweringPeerKept) {
  LinkTimings timings = quiet_timings();
  timings.ping_interval = std::chrono::seconds(20);  // 20 ms
  timings.pong_timeout = std::chrono::hours(1);      // 3.6 s: never missed by a peer that answers
  AgentWSClient client("agent", "i", server.base_url(), "k", timings);
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      // Several pings on the one connection, with no closed line, show that pongs are taken into
      // account and do not end the link.
      const bool reached = co_await eventually([&] { return server.pings() >= 3; });
      EXPECT_TRUE(reached);
    }
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(count_lines_starting("WS connection closed"), 0u);
    co_await client.stop();
  }());

  // Now a peer that stops reading: its pongs never come back within the (short) design time-out.
  capture->clear();
  AgentWSClient silent_client("agent", "i", server.base_url(), "k",
                              LinkTimings{std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::hours(1),
                                          std::chrono::hours(1)});
  const auto before = server.connections();
  run([&]() -> net::awaitable<void> {
    co_await silent_client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts(before + 1).size() == 1; });
      EXPECT_TRUE(reached);
    }
    // The online frame has arrived by now, so the connection is up and the missing pongs are the
    // one thing that can make the client give it up.
    server.stop_answering_pings();
    {
      const bool reached = co_await eventually([&] { return count_lines_starting("WS connection closed for agent") == 1; });
      EXPECT_TRUE(reached);
    }
    EXPECT_FALSE(silent_client.connected());
    {
      // Giving up the silent connection is followed by a new one, counted from the value taken
      // before this client started.
      const bool reached = co_await eventually([&] { return server.connections() == before + 2; });
      EXPECT_TRUE(reached);
    }
    co_await silent_client.stop();
  }());
  EXPECT_GE(count_lines_starting("WS reconnecting agent in 5s (attempt 1)"), 1u);
}

TEST_F(LinkTest, StopEndsPromptlyInEveryPhaseAndStartWorksAgain) {
  struct Case {
    std::string name;
    WsBehaviour behaviour;
    bool unreachable;
    // Found by prefix in the log. The test stops the client as soon as the line has appeared once.
    std::string phase_line;  // the line that shows the client is in that phase
  };
  WsBehaviour stall;
  stall.stall_upgrade = true;
  const std::vector<Case> cases = {
      {"connecting", stall, false, "WS connecting to"},
      {"sleeping", {}, true, "WS reconnecting"},
      {"reading", {}, false, "WS connected"},
  };
  // Real design waits from here on: a 5 s back-off and a 10 s opening time-out, never waited out.
  async::set_time_scale(1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture->clear();
    server.set_behaviour(c.behaviour);
    const std::string base =
        c.unreachable ? "ws://127.0.0.1:" + std::to_string(closed_port(io)) + "/ws/agent" : server.base_url();
    // No quiet_timings here: the client runs with its default timings, so stop has real waits to
    // cut short.
    AgentWSClient client("agent", "i", base, "k");
    run([&]() -> net::awaitable<void> {
      co_await client.start();
      {
        const bool reached = co_await eventually([&] { return count_lines_starting(c.phase_line) == 1; });
        EXPECT_TRUE(reached);
      }
      if (c.name == "connecting") {
        // The connecting line may be logged before the TCP connection exists. Waiting for the
        // accept puts the client in the middle of the stalled upgrade. This is the first case, so
        // a count above 0 is enough.
        const bool accepted = co_await eventually([&] { return server.tcp_accepts() > 0; });
        EXPECT_TRUE(accepted);
      }
    }());
    const auto started = std::chrono::steady_clock::now();
    // stop gets a run of its own so that it alone is timed. Between the two runs the client's
    // tasks simply stay pending on the context.
    run(client.stop(), std::chrono::seconds(3));
    // Three seconds are less than the 5 s back-off and the 10 s opening time-out, so stop cannot
    // have sat out either of them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(client.connected());
    const auto lines = link_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "WS client stopped for agent");
    EXPECT_EQ(count_lines_starting("WS connection closed"), 0u);
    // Stopping in the middle of an opening is not logged as a failed connect. The unreachable case
    // has its one line from the attempt before the sleep.
    EXPECT_EQ(count_lines_starting("WS connect failed"), c.unreachable ? 1u : 0u);
  }

  // The last client (stopped while reading) ran one loop; a new start runs another.
  server.set_behaviour({});
  AgentWSClient client("agent", "i", server.base_url(), "k");
  const auto before = server.connections();
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.connections() == before + 1; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
    // The same object starts again after stop and must open a second connection, not stay silent
    // or reuse the closed one.
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.connections() == before + 2 && client.connected(); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());
  EXPECT_EQ(server.close_codes().back(), 1000);
}

TEST_F(LinkTest, StopCancelsACallbackThatIsStillRunning) {
  // At the usual scale the one-hour sleep would last just 3.6 s. In real time the callback cannot
  // finish by itself within the 10 s given to the run.
  async::set_time_scale(1.0);
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  bool entered = false;
  bool finished = false;
  client.on_task([&](Json) -> net::awaitable<void> {
    entered = true;
    co_await async::sleep_for(std::chrono::hours(1));
    finished = true;
  });
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    const bool up = co_await eventually([&] { return server.texts().size() == 1; });
    EXPECT_TRUE(up);
    server.send(R"({"type": "task"})");
    const bool busy = co_await eventually([&] { return entered; });
    EXPECT_TRUE(busy);
    co_await client.stop();
  }(), std::chrono::seconds(10));
  EXPECT_FALSE(finished);
  // Cancelling the callback is part of stopping, so it is not reported as an error in the handler.
  // The close code 1000 below shows that the connection was still closed in the normal way.
  EXPECT_EQ(count_lines_starting("Error in WS message handler"), 0u);
  EXPECT_EQ(link_lines().back(), "WS client stopped for agent");
  EXPECT_EQ(server.close_codes(), std::vector<std::uint16_t>{1000});
}

TEST_F(LinkTest, WorksWithTheServerOnItsOwnThread) {
  fakes::WsServerThread remote;
  AgentWSClient client("agent", "i", remote->base_url(), "k", quiet_timings());
  std::vector<Json> tasks;
  client.on_task([&](Json data) -> net::awaitable<void> {
    tasks.push_back(data);
    co_return;
  });
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    const bool up = co_await eventually([&] { return remote->texts().size() == 1; });
    EXPECT_TRUE(up);
    remote->send(R"({"type": "task", "data": {"id": 9}})");
    const bool handled = co_await eventually([&] { return tasks.size() == 1; });
    EXPECT_TRUE(handled);
    co_await client.stop();
  }());
  // The server runs on another thread and may notice the close after stop has returned. Waiting
  // for it first makes the list of close codes complete.
  EXPECT_TRUE(remote->wait_until_blocking([&] { return remote->open_connections() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(remote->close_codes(), std::vector<std::uint16_t>{1000});
  EXPECT_EQ(tasks, std::vector<Json>{Json::parse(R"({"id": 9})")});
}

TEST_F(LinkTest, LifecycleEdges) {
  AgentWSClient never_started("agent", "i", server.base_url(), "k", quiet_timings());
  run([&]() -> net::awaitable<void> {
    // Sends without a connection are dropped quietly: no exception, no log line and no attempt to
    // connect. stop without a start still logs its line.
    co_await never_started.send_status("idle");
    co_await never_started.send_log("info", "dropped");
    co_await never_started.send_heartbeat();
    co_await never_started.stop();
  }());
  EXPECT_EQ(link_lines(), std::vector<std::string>{"WS client stopped for agent"});
  EXPECT_EQ(server.tcp_accepts(), 0u);

  capture->clear();
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    // The second start finds the client running and must not launch another loop, which would show
    // as a second starting line or connection.
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts().size() == 1; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());
  EXPECT_EQ(count_lines_starting("WS client starting"), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(LinkTest, ClientMayOutliveItsLoop) {
  // Declared outside the block so that the client is destroyed after the context and the server it
  // was using.
  std::unique_ptr<AgentWSClient> client;
  {
    net::io_context loop;
    fakes::WsServer local(loop.get_executor());
    client = std::make_unique<AgentWSClient>("agent", "i", local.base_url(), "k", quiet_timings());
    quorvane::testing::run(loop, [&]() -> net::awaitable<void> {
      co_await client->start();
      const bool up = co_await eventually([&] { return client->connected() && local.texts().size() == 1; });
      EXPECT_TRUE(up);
    }());
  }  // the loop goes away while the link is up and its tasks are pending
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->loop_running_in_this_thread());
  // With its loop gone, the client has nowhere to queue the message and must drop it without
  // touching the destroyed context.
  client->post_log("info", "nowhere to go");
  // Destroying the client here, still inside the test, covers its destructor with no loop left to
  // run clean-up on.
  client.reset();
}

TEST_F(LinkTest, SecureLinkVerifiesTheServer) {
  fakes::TestCa ca;
  const auto identity = ca.issue();
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  context->use_certificate_chain(net::buffer(identity.cert_pem));
  context->use_private_key(net::buffer(identity.key_pem), net::ssl::context::pem);
  // Runs on the same context as the client, next to the fixture's plain server, and its base_url()
  // is the one the client is given.
  fakes::WsServer secure(io.get_executor(), context);
  testing::TempDir dir;
  const auto ca_file = ca.write_cert(dir.path());

  struct Case {
    std::string name;
    bool trust_ca;
  };
  // The certificate is the same both times; only the CA file named in the environment changes. In
  // the second case the variable points to a file that does not exist, so the test CA is unknown.
  for (const auto& c : {Case{"trusted test CA", true}, Case{"unknown CA", false}}) {
    SCOPED_TRACE(c.name);
    capture->clear();
    if (c.trust_ca) {
      ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    } else {
      ::setenv("SSL_CERT_FILE", (dir.path() / "missing.pem").c_str(), 1);
    }
    const auto before = secure.texts().size();
    AgentWSClient client("agent", "i", secure.base_url(), "k", quiet_timings());
    run([&]() -> net::awaitable<void> {
      co_await client.start();
      {
        // Either outcome ends the wait, so a wrong one shows up in the checks below and not as a
        // time-out.
        const bool reached = co_await eventually([&] {
        return secure.texts().size() == before + 1 || count_lines_starting("WS connect failed") > 0;
      });
        EXPECT_TRUE(reached);
      }
      co_await client.stop();
    }());
    // Without trust no frame may arrive: the handshake fails before the client has sent its online
    // status, or even the upgrade request with the key.
    EXPECT_EQ(secure.texts().size(), before + (c.trust_ca ? 1 : 0));
    EXPECT_EQ(count_lines_starting("WS connect failed for agent: TLS handshake failed"), c.trust_ca ? 0u : 1u);
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A frame nesting 30,000 arrays is handled like text that is not JSON; a frame above the 1 MiB limit
// costs the connection, not the process. Either way the link goes on taking tasks.
TEST_F(LinkTest, HostileFramesLeaveTheLinkWorking) {
  AgentWSClient client("agent", "i", server.base_url(), "k", quiet_timings());
  std::vector<Json> tasks;
  client.on_task([&](Json data) -> net::awaitable<void> {
    tasks.push_back(std::move(data));
    co_return;
  });
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts().size() == 1; });
      EXPECT_TRUE(reached);
    }
    server.send(R"({"type":"task","data":)" + std::string(30000, '[') + std::string(30000, ']') + "}");
    // An ordinary task behind the nested one. Its arrival on the first connection shows that the
    // bad frame was skipped and reading went on.
    server.send(R"({"type": "task", "data": {"n": 1}})");
    {
      const bool reached = co_await eventually([&] { return tasks.size() == 1; });
      EXPECT_TRUE(reached);
    }
    EXPECT_EQ(server.connections(), 1u);

    // Valid JSON this time, but its 2 MiB are twice the limit, so size alone is what ends the
    // connection.
    server.send(R"({"type": "task", "data": ")" + std::string(2 * 1024 * 1024, 'x') + R"("})");
    {
      // The next frame must go to the new connection, so the test waits until the client counts as
      // connected again.
      const bool reached = co_await eventually([&] { return server.connections() == 2 && client.connected(); });
      EXPECT_TRUE(reached);
    }
    server.send(R"({"type": "task", "data": {"n": 2}})");
    {
      const bool reached = co_await eventually([&] { return tasks.size() == 2; });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  }());

  EXPECT_EQ(tasks, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}}));
  EXPECT_EQ(count_lines_starting("WS connection closed for agent"), 1u) << "the oversized frame ends the connection";
}

// A peer that stops reading cannot hold a send: the write times out, the connection counts as lost
// and the link connects again.
TEST_F(LinkTest, WriteToAPeerThatStopsReadingTimesOut) {
  LinkTimings timings = quiet_timings();
  timings.write_timeout = std::chrono::seconds(200);  // 200 ms
  AgentWSClient client("agent", "i", server.base_url(), "k", timings);
  WsBehaviour stalled;
  stalled.read_limit = 1;  // the "online" status, then nothing
  server.set_behaviour(stalled);
  // More than the loopback socket buffers hold while the peer does not read (4 MiB at most).
  const Json detail{{"blob", std::string(8 * 1024 * 1024, 'b')}};
  // The lambda has a name here, so the closure outlives the coroutine made from it in the run call
  // below.
  auto body = [&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually([&] { return server.texts().size() == 1; });
      EXPECT_TRUE(reached);
    }
    // Set before the big send so that the connection opened after the time-out is read normally.
    // The first one goes on not reading, or the send below would succeed.
    server.set_behaviour(WsBehaviour{});
    co_await client.send_status("busy", "portfolio_build", detail);
    // The send returns without throwing after its time-out, and by then the client already counts
    // the connection as lost.
    EXPECT_FALSE(client.connected());
    {
      const bool reached = co_await eventually([&] { return server.connections() == 2 && client.connected(); });
      EXPECT_TRUE(reached);
    }
    co_await client.stop();
  };
  run(body(), std::chrono::seconds(20));
  // Just the online status on the new connection: the message that timed out is not sent again.
  EXPECT_EQ(server.texts(2).size(), 1u);
}

// A name server that never answers costs one opening time-out, not the link (nor its stop).
TEST_F(LinkTest, DeadNameServerCostsOneOpeningTimeOut) {
  http::detail::set_resolve_delay_for_tests(std::chrono::seconds(10));
  LinkTimings timings = quiet_timings();
  timings.open_timeout = std::chrono::seconds(200);  // 200 ms
  // The name makes the client use the resolver, where the 10 s delay applies. The port is that of
  // a working server, so the lookup is the only obstacle.
  const std::string base = "ws://localhost:" + std::to_string(server.port()) + "/ws/agent";
  AgentWSClient client("agent", "i", base, "k", timings);
  run([&]() -> net::awaitable<void> {
    co_await client.start();
    {
      const bool reached = co_await eventually(
          [&] { return count_lines_starting("WS connect failed for agent: timed out during name resolution") >= 1; },
          std::chrono::seconds(3));
      EXPECT_TRUE(reached);
    }
    const auto stop_start = std::chrono::steady_clock::now();
    co_await client.stop();
    // The held lookup may still be pending for most of its 10 s. Finishing within 2 s shows that
    // stop does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(2));
  }());
  // Later tests resolve names too, so the delay must not outlast this one.
  http::detail::set_resolve_delay_for_tests(std::chrono::milliseconds(0));
  // No attempt got beyond the lookup, so the server never saw a connection.
  EXPECT_EQ(server.tcp_accepts(), 0u);
}

}  // namespace
}  // namespace quorvane::link::test

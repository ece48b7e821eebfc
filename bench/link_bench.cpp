// The agent link's log forwarding: records logged on the event loop go through the log handler and
// the link client to a loopback link server; timed from the first record to the last one received,
// and checked that every record arrived once, in order. The baseline writes the same envelopes over
// a raw Beast WebSocket to the same server.
//
//   link_bench [--records N] [--rounds R]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/ws/ws_server.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "quorvane/link/envelope.hpp"
#include "quorvane/link/log_handler.hpp"
#include "quorvane/log/log.hpp"
#include "rows.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using namespace quorvane;

// The numbers carried by received records that start with `marker`, in arrival order.
std::vector<long> numbers(fakes::WsServer& server, const std::string& marker) {
  std::vector<long> out;
  for (const auto& text : server.texts()) {
    const auto at = text.find(marker);
    if (at != std::string::npos) out.push_back(std::strtol(text.c_str() + at + marker.size(), nullptr, 10));
  }
  return out;
}

struct Outcome {
  double rate = 0;     // records received per second, until the last one or the deadline
  bool complete = false;  // every record arrived once, in order
};

Outcome checked_rate(fakes::WsServer& server, const std::string& marker, long n, Clock::time_point start) {
  std::vector<long> seen;
  const auto deadline = start + 20s;
  while (Clock::now() < deadline) {
    seen = numbers(server, marker);
    if (static_cast<long>(seen.size()) >= n) break;
    // Each look copies every text the server holds: look seldom, so the server's thread and ours
    // keep the cores.
    std::this_thread::sleep_for(10ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Outcome outcome{static_cast<double>(seen.size()) / seconds, static_cast<long>(seen.size()) == n};
  if (!outcome.complete) std::fprintf(stderr, "%s: %zu of %ld records arrived within 20 s\n", marker.c_str(), seen.size(), n);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != static_cast<long>(i)) {
      std::fprintf(stderr, "%s: record %ld arrived in place %zu\n", marker.c_str(), seen[i], i);
      outcome.complete = false;
      break;
    }
  }
  return outcome;
}

Outcome forwarded(fakes::WsServer& server, long n, int round) {
  const std::string marker = std::string("forwarded-") + std::to_string(round) + " #";
  net::io_context io;
  link::AgentWSClient client("bench-agent", "bench-agent-1", server.base_url(), "bench-key");
  auto handler = std::make_shared<link::WebSocketLogHandler>(client);
  auto& logger = log::get("bench-agent");
  logger.set_level(log::Level::info);
  logger.add_sink(handler);
  Clock::time_point start;
  std::thread watcher;
  std::atomic<bool> done{false};
  Outcome rate;
  net::co_spawn(io, [&]() -> net::awaitable<void> {
    co_await client.start();
    net::steady_timer timer(io);
    for (int i = 0; i < 5000 && !client.connected(); ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(net::use_awaitable);
    }
    if (!client.connected()) throw std::runtime_error("the link did not connect");
    start = Clock::now();
    watcher = std::thread([&] {
      rate = checked_rate(server, marker, n, start);
      done = true;
    });
    for (long i = 0; i < n; ++i) {
      logger.info("{}{}", marker, i);
      // Let the posted sends run now and then, as a busy agent's loop would.
      if (i % 64 == 63) co_await net::post(io, net::use_awaitable);
    }
    while (!done) {
      timer.expires_after(1ms);
      co_await timer.async_wait(net::use_awaitable);
    }
    co_await client.stop();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  if (watcher.joinable()) watcher.join();
  logger.remove_sink(handler);
  return rate;
}

Outcome raw(fakes::WsServer& server, long n, int round) {
  const std::string marker = std::string("raw-") + std::to_string(round) + " #";
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  ws.handshake(std::string("127.0.0.1:") + std::to_string(server.port()), "/ws/agent/bench-agent-2");
  ws.text(true);
  const auto start = Clock::now();
  Outcome rate;
  std::thread watcher([&] { rate = checked_rate(server, marker, n, start); });
  for (long i = 0; i < n; ++i) {
    const auto envelope = link::build_envelope("log", "bench-agent", "bench-agent-2",
                                               link::log_data("info", marker + std::to_string(i), nullptr));
    ws.write(net::buffer(json::dump_compact(envelope)));
  }
  watcher.join();
  ws.close(beast::websocket::close_code::normal);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 20000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--records") records = std::max(1L, std::atol(argv[i + 1]));
    else if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<double> ours, base;
  bool all_in_order = true;
  for (int round = 0; round < rounds; ++round) {
    // A fresh server per round keeps its record of received texts short.
    fakes::WsServerThread server;
    const auto o = forwarded(server.server(), records, round);
    const auto b = raw(server.server(), records, round);
    all_in_order = all_in_order && o.complete;
    ours.push_back(o.rate);
    base.push_back(b.rate);
    std::fprintf(stderr, "round %d: forwarded %.0f records/s%s, raw %.0f records/s\n", round + 1, o.rate,
                 o.complete ? "" : " (incomplete or out of order)", b.rate);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(base.begin(), base.end());
  const double o = ours[ours.size() / 2], b = base[base.size() / 2];
  quorvane::bench::print_row({"link: log records forwarded, none reordered (vs raw Beast WebSocket)", o, b, "rec/s",
                              ">= 50000 rec/s, in order", all_in_order && o >= 50000});
  return 0;
}

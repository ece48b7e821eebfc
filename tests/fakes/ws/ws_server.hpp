// A loopback stand-in for the project-manager server's agent link: a WebSocket server (Beast) on
// 127.0.0.1, port 0, ws or wss. It accepts /ws/agent/{instance_id}?key=..., records every handshake and
// every message it receives, and can send messages, close normally or abnormally, refuse or stall the
// upgrade, and stop answering pings. Runs on a given io_context; WsServerThread runs one in the background.
//
// Every public member is safe to call from any thread: the state is under a lock and commands are
// posted to the server's executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace boost::asio::ssl {
class context;
}

namespace quorvane::fakes {

struct WsHandshake {
  std::string target;       // request target as received
  std::string instance_id;  // path segment after /ws/agent/
  std::string key;          // raw value of key= in the query, if any
  bool has_key = false;
};

struct WsReceived {
  std::size_t connection = 0;  // 1-based, in order of accepted upgrades
  std::string payload;
  bool text = true;
};

// What the server does with connections accepted from now on.
struct WsBehaviour {
  unsigned reject_status = 0;                          // answer the upgrade with this HTTP status instead
  bool stall_upgrade = false;                          // accept TCP, never answer the upgrade
  std::optional<std::string> expected_key;             // other keys get HTTP 403
  std::vector<std::string> greeting;                   // text frames sent right after the upgrade
  std::optional<std::uint16_t> close_after_greeting;   // then close with this code at once
  std::size_t read_limit = std::numeric_limits<std::size_t>::max();  // stop reading (and answering pings) after n
};

class WsServer {
 public:
  // wss when `tls` (a server context with certificate and key) is given.
  explicit WsServer(const boost::asio::any_io_executor& executor, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  unsigned short port() const;
  // "ws://127.0.0.1:{port}/ws/agent" (or wss).
  std::string base_url() const;

  void set_behaviour(WsBehaviour behaviour);

  std::size_t tcp_accepts() const;
  std::size_t connections() const;       // completed upgrades
  std::size_t open_connections() const;  // upgraded and not yet ended
  std::vector<WsHandshake> handshakes() const;
  std::vector<WsReceived> received() const;
  std::size_t pings() const;                      // ping frames answered so far
  std::vector<std::uint16_t> close_codes() const;  // codes of the close frames that peers sent
  // Text payloads received on one connection (1-based), or on all when 0.
  std::vector<std::string> texts(std::size_t connection = 0) const;

  // On every open connection: send a frame; close with a code; close the TCP socket with no close frame;
  // stop reading (so pings go unanswered).
  void send(std::string payload, bool binary = false);
  void close(std::uint16_t code = 1000);
  void drop();
  void stop_answering_pings();

  // Waits on the server's own loop until `condition` holds (checked after every event) or the time is
  // up; returns whether it holds.
  boost::asio::awaitable<bool> wait_until(std::function<bool()> condition, std::chrono::milliseconds timeout);
  // The same from another thread (with WsServerThread).
  bool wait_until_blocking(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A WsServer on its own io_context and thread, for end-to-end tests and the local stand-in stack.
class WsServerThread {
 public:
  explicit WsServerThread(std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~WsServerThread();
  WsServer& server() { return *server_; }
  WsServer* operator->() { return server_.get(); }

 private:
  boost::asio::io_context io_;
  std::unique_ptr<WsServer> server_;
  std::thread thread_;
};

}  // namespace quorvane::fakes

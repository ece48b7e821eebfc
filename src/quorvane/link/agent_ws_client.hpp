// The agent link: a long-lived WebSocket from an agent to the project-manager server. It reports
// status, log entries and heartbeats, receives tasks and instructions, reconnects on a fixed back-off
// schedule, and never fails its caller: sends while the link is down are dropped.
//
// All operations run on the one event-loop thread. `start` binds the client to the executor of the
// coroutine that calls it (an io_context executor: the log forwarder asks whether that io_context runs
// in its thread); the connection lives in a background task there. A client may outlive its
// io_context: it then lets go of its connection while the context is destroyed and does nothing more.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvane/http/client.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::link {

// Called with the `data` of an incoming "task" or "instruction" message.
using Callback = std::function<boost::asio::awaitable<void>(Json)>;

// Waits between connection attempts, in seconds: 5, 10, 30, then 60 for every further attempt.
inline constexpr std::array<int, 4> BACKOFF_SCHEDULE{5, 10, 30, 60};

// Connection time limits. Each is multiplied by the process-wide time scale (quorvane::async) when used.
struct LinkTimings {
  std::chrono::milliseconds ping_interval{30000};  // our own keep-alive ping
  std::chrono::milliseconds pong_timeout{10000};   // no pong by then: the connection is lost
  std::chrono::milliseconds close_timeout{5000};   // longest wait for the closing handshake
  std::chrono::milliseconds open_timeout{10000};   // TCP connect, TLS and opening handshake together
  std::chrono::milliseconds write_timeout{10000};  // one frame not written by then: the connection is lost
};

// What the link is doing, for whoever shows it (the service's systemd status): connected, or waiting
// `reconnect_in` before the next attempt.
struct LinkState {
  bool connected = false;
  std::chrono::seconds reconnect_in{0};
};
using StateObserver = std::function<void(const LinkState&)>;

class AgentWSClient {
 public:
  // An empty instance id, URL or key counts as absent: the instance id then becomes
  // "{component}-{host name}", the base URL the `ws_url` setting, the key the `agent_api_key` setting.
  explicit AgentWSClient(std::string component, std::string instance_id = {}, std::string ws_url = {},
                         std::string api_key = {}, LinkTimings timings = {});
  ~AgentWSClient();
  AgentWSClient(const AgentWSClient&) = delete;
  AgentWSClient& operator=(const AgentWSClient&) = delete;

  const std::string& component() const;
  const std::string& instance_id() const;
  // The complete connection URL, key included: never log it.
  const std::string& ws_url() const;

  // Starts the background run loop on the caller's executor and returns at once; a second call while
  // running does nothing.
  boost::asio::awaitable<void> start();
  // Closes the connection (code 1000), ends the run loop and waits for it.
  boost::asio::awaitable<void> stop();

  // True while a connection exists and is open (not opening, closing or closed).
  bool connected() const;

  // Opens a connection as start() would and closes it at once, without starting: no frame is sent.
  boost::asio::awaitable<http::Probe> probe(std::chrono::milliseconds timeout);

  // Fire-and-forget sends: dropped while the link is down, never fail. Each completes once its frame
  // is written (or dropped).
  boost::asio::awaitable<void> send_log(std::string level, std::string message, Json extra = nullptr);
  boost::asio::awaitable<void> send_status(std::string status, std::string task = {}, Json detail = nullptr);
  boost::asio::awaitable<void> send_heartbeat();

  // Register a callback (in order, no removal) and return it.
  Callback on_task(Callback callback);
  Callback on_instruction(Callback callback);
  // Called on the client's loop each time a connection opens and each time a reconnect is scheduled;
  // set before start().
  void on_state(StateObserver observer);

  // For the log forwarder: true when the event loop that the client was started on is running in the
  // calling thread (safe to call from any thread).
  bool loop_running_in_this_thread() const;
  // For the log forwarder: schedules send_log as a short task of its own on that loop and returns at
  // once, without running any of it. Only call on the loop's thread.
  void post_log(std::string level, std::string message, Json extra = nullptr);

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvane::link

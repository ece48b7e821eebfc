// Forwards log records over the agent link as "log" messages. A sink of the log facility: attach it to
// a logger (the agent attaches it to "portfolio-agent"). It never waits and never fails the code that
// logs; what it cannot send it drops, and it keeps no queue.
//
// "The event loop runs in this thread" means: the io_context on which the link client was started is
// inside run()/run_one()/poll() on the calling thread. Nothing needs installing for that; records logged
// before the client is started, after the loop returns, or from any other thread are dropped.
#pragma once

#include <set>
#include <string>

#include "quorvane/link/agent_ws_client.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::link {

class WebSocketLogHandler : public log::Sink {
 public:
  // The client is not owned and must outlive the handler's attachment.
  explicit WebSocketLogHandler(AgentWSClient& ws_client, log::Level level = log::Level::debug);

  void emit(const log::Record& record) override;

  // The link client's own logger and the three loggers of the WebSocket layer ("websocket",
  // "websocket.client", "websocket.protocol"); compared for exact equality.
  static const std::set<std::string, std::less<>>& suppressed_loggers();

 private:
  AgentWSClient& _ws;
};

}  // namespace quorvane::link

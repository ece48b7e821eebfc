#include "quorvane/link/log_handler.hpp"

#include "quorvane/text/text.hpp"

namespace quorvane::link {

WebSocketLogHandler::WebSocketLogHandler(AgentWSClient& ws_client, log::Level level) : _ws(ws_client) {
  set_level(level);
}

const std::set<std::string, std::less<>>& WebSocketLogHandler::suppressed_loggers() {
  static const std::set<std::string, std::less<>> names{"shared.ws_client", "websocket", "websocket.client",
                                                        "websocket.protocol"};
  return names;
}

void WebSocketLogHandler::emit(const log::Record& record) {
  try {
    if (suppressed_loggers().contains(record.logger)) return;
    // Checked before anything else of the client is touched: the client belongs to the loop's thread.
    if (!_ws.loop_running_in_this_thread()) return;
    if (!_ws.connected()) return;

    std::string level = text::ascii_lower(log::level_name(record.level));
    std::string message = formatter() ? formatter()(record) : record.message;
    Json extra = nullptr;
    if (record.error) {
      extra = Json::object();
      extra["traceback"] = record.error->traceback;
    }
    _ws.post_log(std::move(level), std::move(message), std::move(extra));
  } catch (...) {
    // A record that cannot be forwarded (a failing formatter, memory) is dropped; logging never fails.
  }
}

}  // namespace quorvane::link

/*
 * Parses the text of an event stream line by line and then rebuilds the message from the parsed
 * events. assemble() moves one cursor forward through the list, and its helper next() is the only
 * place that advances it. Both functions stop at the first error by throwing, so a caller gets a
 * complete result or none.
 */
#include "sse_reader.hpp"

#include <cstddef>
#include <sstream>
#include <stdexcept>

namespace quorvane::devstack::testing {

std::vector<SseEvent> read_events(const std::string& body) {
  std::vector<SseEvent> events;
  std::istringstream in(body);
  std::string line;
  std::string name;
  bool have_data = false;
  Json data;
  // Closes the pending event at a blank line. Repeated blank lines find nothing pending and add no
  // event. `data` may keep its old value, because have_data tells whether it counts.
  const auto flush = [&] {
    if (name.empty() && !have_data) return;
    if (!have_data) throw std::runtime_error("event '" + name + "' without data");
    events.push_back(SseEvent{name, data});
    name.clear();
    have_data = false;
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
    } else if (line.rfind("event: ", 0) == 0) {
      name = line.substr(7);
    } else if (line.rfind("data: ", 0) == 0) {
      data = json::parse(line.substr(6));
      have_data = true;
    } else {
      throw std::runtime_error("unexpected line: " + line);
    }
  }
  // The last event may end with the body instead of a blank line.
  flush();
  return events;
}

Json assemble(const std::vector<SseEvent>& events) {
  const auto fail = [](const std::string& why) { throw std::runtime_error(why); };
  std::size_t i = 0;
  // Pings may stand between other events and are skipped before the type check. The reference
  // points into the caller's list, which does not change here.
  const auto next = [&]() -> const SseEvent& {
    while (i < events.size() && events[i].name == "ping") ++i;
    if (i == events.size()) fail("the stream ends early");
    const SseEvent& e = events[i++];
    if (e.data.value("type", "") != e.name)
      fail("event '" + e.name + "' carries type " + e.data.value("type", ""));
    return e;
  };
  const SseEvent& start = next();
  if (start.name != "message_start") fail("first event is " + start.name);
  Json message = start.data["message"];
  if (!message["content"].empty()) fail("message_start carries content");
  for (;;) {
    const SseEvent& e = next();
    if (e.name == "message_delta") {
      message["stop_reason"] = e.data["delta"]["stop_reason"];
      // Goes key by key, so counts that message_delta leaves out keep their value from
      // message_start.
      for (const auto& [key, value] : e.data["usage"].items()) message["usage"][key] = value;
      break;
    }
    if (e.name != "content_block_start") fail("expected a block or message_delta, got " + e.name);
    const std::size_t index = e.data["index"];
    // The index must equal the number of finished blocks: 0 for the first, 1 for the second.
    if (index != message["content"].size()) fail("block index out of order");
    Json block = e.data["content_block"];
    std::string joined;
    for (;;) {
      const SseEvent& d = next();
      if (d.data["index"] != index) fail("event for another block inside block " + std::to_string(index));
      if (d.name == "content_block_stop") break;
      if (d.name != "content_block_delta") fail("expected a delta, got " + d.name);
      const Json& delta = d.data["delta"];
      const std::string kind = delta["type"];
      if (block["type"] == "text" && kind == "text_delta") {
        joined += delta["text"].get<std::string>();
      } else if (block["type"] == "tool_use" && kind == "input_json_delta") {
        joined += delta["partial_json"].get<std::string>();
      } else {
        fail(kind + " in a " + block["type"].get<std::string>() + " block");
      }
    }
    if (block["type"] == "text") {
      block["text"] = joined;
    } else {
      if (block["input"] != Json::object()) fail("tool_use starts with a non-empty input");
      // Parsed only now, because a single piece such as half a string is not valid JSON.
      block["input"] = json::parse(joined);
    }
    message["content"].push_back(block);
  }
  if (next().name != "message_stop") fail("message_delta is not followed by message_stop");
  // A ping after message_stop counts as an extra event too, since next() skips pings only on the
  // way to another event.
  if (i != events.size()) fail("events after message_stop");
  return message;
}

}  // namespace quorvane::devstack::testing

// Reads a Messages API event stream back: its events in order, and the message they build up, the way
// a streaming client assembles it.
#pragma once

#include <string>
#include <vector>

#include "quorvane/json/json.hpp"

namespace quorvane::devstack::testing {

struct SseEvent {
  std::string name;  // the "event:" line
  Json data;         // the "data:" line, parsed
};

// Throws std::runtime_error on a line that is neither "event:" nor "data:", or an event without data.
std::vector<SseEvent> read_events(const std::string& body);

// The message the events describe: message_start's message with the content blocks filled in from
// their deltas (tool inputs parsed from the joined partial JSON), stop_reason from message_delta and
// usage from message_start updated by message_delta. Throws std::runtime_error when the stream breaks
// the order message_start, blocks (start, deltas, stop, with matching indexes), message_delta,
// message_stop.
Json assemble(const std::vector<SseEvent>& events);

}  // namespace quorvane::devstack::testing

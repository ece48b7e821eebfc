// What the agent link makes of one incoming frame: kept apart from the connection so that every frame
// a server may send can be tried without a socket.
#pragma once

#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"

namespace quorvane::link {

struct IncomingMessage {
  // ignored: not JSON, or JSON that is not an object; unknown: an object of another type.
  enum class Kind { ignored, task, instruction, pong, unknown };
  Kind kind = Kind::ignored;
  Json type;  // the "type" member, null when missing
  Json data;  // the "data" member, {} when missing
};

// Decodes one frame; binary frames are read as UTF-8 text, bad sequences replaced. Never throws.
IncomingMessage decode_incoming(std::string_view payload, bool text);

// How a message type is named in log lines: strings as they are, a missing or null type as None.
std::string type_text(const Json& type);

}  // namespace quorvane::link

/*
 * Turns a received payload into a kind, a type and its data; a payload that does not parse yields
 * a default message, not an exception.
 */
#include "quorvane/link/incoming.hpp"

#include "quorvane/text/text.hpp"

namespace quorvane::link {

IncomingMessage decode_incoming(std::string_view payload, bool text) {
  IncomingMessage out;
  Json message;
  try {
    // Beast checks that text messages are valid UTF-8 but not binary ones, so those are decoded
    // first.
    message = text ? json::parse(payload) : json::parse(text::decode_lossy(payload));
  } catch (const std::exception&) {
    return out;
  }
  // Only an object can be a message; any other JSON value is ignored like text that is not JSON.
  if (!message.is_object()) return out;

  if (const auto it = message.find("type"); it != message.end()) out.type = std::move(*it);
  if (const auto it = message.find("data"); it != message.end())
    out.data = std::move(*it);
  else
    out.data = Json::object();

  // A type that is missing or not a string equals none of these names and ends as unknown.
  if (out.type == "task")
    out.kind = IncomingMessage::Kind::task;
  else if (out.type == "instruction")
    out.kind = IncomingMessage::Kind::instruction;
  else if (out.type == "pong")
    out.kind = IncomingMessage::Kind::pong;
  else
    out.kind = IncomingMessage::Kind::unknown;
  return out;
}

std::string type_text(const Json& type) {
  if (type.is_string()) return type.get<std::string>();
  if (type.is_null()) return "None";
  return json::dump_compact(type);
}

}  // namespace quorvane::link

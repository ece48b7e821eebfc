// Incoming agent-link frames: any frame decodes without throwing; a task or an instruction carries
// exactly the message's data, and everything else is ignored or reported by a printable type.
#include "check.hpp"
#include "quorvane/link/incoming.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;
using Kind = link::IncomingMessage::Kind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const bool text_frame = (parts.byte() & 1) == 0;
  const auto payload = parts.rest();
  const auto message = link::decode_incoming(payload, text_frame);

  Json whole;
  bool object = false;
  try {
    whole = json::parse(text_frame ? std::string(payload) : text::decode_lossy(payload));
    object = whole.is_object();
  } catch (const std::exception&) {
  }
  FUZZ_CHECK((message.kind == Kind::ignored) == !object, "a frame is ignored exactly when it is no JSON object");
  if (!object) return 0;

  const Json type = whole.contains("type") ? whole["type"] : Json(nullptr);
  FUZZ_CHECK(message.type == type, "decoded type differs from the frame's");
  FUZZ_CHECK(message.data == (whole.contains("data") ? whole["data"] : Json::object()), "decoded data differs");
  FUZZ_CHECK((message.kind == Kind::task) == (type == "task"), "task kind mismatch");
  FUZZ_CHECK((message.kind == Kind::instruction) == (type == "instruction"), "instruction kind mismatch");
  FUZZ_CHECK((message.kind == Kind::pong) == (type == "pong"), "pong kind mismatch");

  // What the client does next: names the type in a log line, or hands the data to a callback that
  // writes it out again.
  const auto named = link::type_text(message.type);
  FUZZ_CHECK(text::is_valid_utf8(named), "type named with invalid UTF-8");
  const auto written = json::dump_compact(message.data);
  FUZZ_CHECK(json::parse(written) == message.data, "data does not survive being written out");
  return 0;
}

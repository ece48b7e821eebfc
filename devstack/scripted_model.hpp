// The stack's scripted model: what its Messages API stand-in answers the real coding CLI. It tells the
// same story as the shell stand-in `claude` through the CLI's own Bash tool: in an empty directory it
// writes the word-frequency project (whose test fails), asked to make failing tests pass it fixes the
// bug, in a directory that holds the project it records the prompt in CHANGES.md. Pure functions of
// the request, so that every turn of a conversation is answered the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"

namespace quorvane::devstack {

struct ModelUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
};

// What every turn reports, and the first turn of a prompt containing "costs a fortune".
inline constexpr ModelUsage kTurnUsage{1234, 56, 900, 78};
inline constexpr ModelUsage kFortuneUsage{1'000'000, 200'000, 300'000, 50'000};

// One assistant message: content blocks as the Messages API has them ("text" and "tool_use"), why it
// stopped ("end_turn", "tool_use") and what it cost.
struct ModelReply {
  Json content = Json::array();
  std::string stop_reason = "end_turn";
  ModelUsage usage = kTurnUsage;
};

// The reply to one Messages API request body. A request that offers a Bash tool is a turn of the
// coding CLI's conversation; anything else gets a short text.
ModelReply scripted_reply(const Json& request);

// The user's own words in a request: the text of its first user message without the reminders the
// CLI adds to it.
std::string user_prompt(const Json& request);

// The one Bash command of the first turn: writes the project in an empty directory, or, where the
// project is there already, appends the prompt's first line to CHANGES.md. `summary` is passed to the
// shell as data, never as code.
std::string build_or_apply_command(std::string_view summary);
// The Bash command of a repair turn: the fixed program, then its test.
std::string repair_command();

// `reply` as the body of a non-streamed answer (a whole message object).
Json message_body(const ModelReply& reply, const std::string& id, const std::string& model);
// `reply` as the server-sent events of a streamed answer: message_start, per block content_block_start,
// content_block_delta (text_delta or input_json_delta) and content_block_stop, message_delta with the
// stop reason and usage, message_stop.
std::string event_stream(const ModelReply& reply, const std::string& id, const std::string& model);

Json usage_json(const ModelUsage& usage);

}  // namespace quorvane::devstack

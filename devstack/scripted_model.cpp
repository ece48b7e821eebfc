/*
 * Plays a fixed part in a coding conversation by reading the request's own message history, so no
 * state is kept between calls. scripted_reply counts the assistant messages to find the turn and
 * matches phrases in user_prompt to choose a script; the first turn answers with a Bash command,
 * and the next one normally reports what that command printed. The shell text is assembled from
 * the raw strings in between. message_body and event_stream then wrap the same ModelReply, one as
 * a whole object, the other as server-sent events cut into pieces.
 */
#include "scripted_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::devstack {
namespace {

// Matched at the start of a text block, so a user's own text that mentions the tag further on is
// kept.
constexpr std::string_view kReminder = "<system-reminder>";
// These three phrases are looked for anywhere in the user's prompt, with case significant. The
// repair phrase counts on the first turn only and the never-stops phrase on every turn. The
// fortune phrase changes the first turn's usage without choosing a script, so it can combine with
// the others.
constexpr std::string_view kRepairMarker = "but its tests fail";
constexpr std::string_view kNeverStopsMarker = "never stops";
constexpr std::string_view kFortuneMarker = "costs a fortune";
// Deltas are cut into pieces of about this size, as a streaming model sends them.
constexpr std::size_t kDeltaPiece = 200;

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool offers_bash(const Json& request) {
  // The contains test comes first because operator[] on a const Json object must not be given a
  // missing key.
  if (!request.contains("tools") || !request["tools"].is_array()) return false;
  for (const auto& tool : request["tools"])
    if (tool.is_object() && tool.value("name", "") == "Bash") return true;
  return false;
}

// The history grows by one assistant message per answered turn: a fresh prompt gives 0, and the
// request that brings back the first command's output gives 1.
std::size_t assistant_turns(const Json& request) {
  std::size_t n = 0;
  if (request.contains("messages") && request["messages"].is_array())
    for (const auto& message : request["messages"])
      if (message.is_object() && message.value("role", "") == "assistant") ++n;
  return n;
}

// Text blocks are joined with nothing between them, and content that is neither a string nor an
// array gives an empty string.
std::string block_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& block : content)
      if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
          block["text"].is_string())
        out += block["text"].get<std::string>();
  return out;
}

// The output of the last tool call, as the CLI hands it back.
std::string last_tool_output(const Json& request) {
  if (!request.contains("messages") || !request["messages"].is_array()) return {};
  // Searching backwards finds the latest result first. User messages without a tool_result are
  // stepped over, and the first tool_result found wins even when its text is empty.
  for (auto it = request["messages"].rbegin(); it != request["messages"].rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user" || !it->contains("content") ||
        !(*it)["content"].is_array())
      continue;
    for (const auto& block : (*it)["content"])
      if (block.is_object() && block.value("type", "") == "tool_result" && block.contains("content"))
        return block_text(block["content"]);
  }
  return {};
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  text.erase(0, first);
  // The check above guarantees a character that is not blank, so find_last_not_of cannot return
  // npos here; npos + 1 would wrap to 0 and erase everything.
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return text;
}

// A single-quoted shell word holding `text` literally.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so it closes the word, adds an escaped
  // quote and opens the word again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Json text_block(std::string text) {
  return Json{{"type", "text"}, {"text", std::move(text)}};
}

// The script makes one call per turn, so numbering the id by turn keeps it unique in a
// conversation: turn 1 gives toolu_devstack_0001.
Json bash_call(std::size_t turn, std::string command, std::string description) {
  return Json{{"type", "tool_use"},
              {"id", fmt::format("toolu_devstack_{:04d}", turn)},
              {"name", "Bash"},
              {"input", {{"command", std::move(command)}, {"description", std::move(description)}}}};
}

// Cuts `text` into pieces of about kDeltaPiece bytes, never inside a UTF-8 sequence.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The end moves forward over continuation bytes, whose top two bits are 10, so a character
    // that straddles the limit stays whole and the piece grows by up to three bytes. 450 ASCII
    // bytes give pieces of 200, 200 and 50.
    std::size_t end = std::min(text.size(), start + kDeltaPiece);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) ++end;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  // An empty text still yields one empty piece, so event_stream sends at least one delta for each
  // block.
  if (out.empty()) out.emplace_back();
  return out;
}

// The event name repeats the data's own type, which must therefore be a string. JSON escapes line
// breaks inside strings, so they cannot split the data line, and the blank line ends the event.
void add_event(std::string& out, const Json& data) {
  out += "event: ";
  out += data["type"].get<std::string>();
  out += "\ndata: ";
  out += json::dump_compact(data);
  out += "\n\n";
}

// The heredoc's end word is unquoted, so the shell fills in $name and $summary, which
// build_or_apply_command sets beforehand. Expanded values are not scanned again, so a $ inside the
// summary stays text. The scripts below quote their end word to keep their own $ signs unexpanded.
const char* const kReadme = R"sh(cat >README.md <<README
# $name

$summary

## Run

    printf 'the cat and the hat\n' | ./wordfreq.sh

prints every word with its count, most frequent first.

## Test

    ./test.sh
README
)sh";

// The first version forgets letter case: its test fails until the repair round.
const char* const kBuggyProgram = R"sh(cat >wordfreq.sh <<'PROGRAM'
#!/bin/sh
# Prints each word of standard input with the number of times it occurs, most frequent first.
tr -cs 'A-Za-z0-9' '\n' | grep -v '^$' | sort | uniq -c | sort -k1,1nr -k2,2 |
  awk '{ print $2, $1 }'
PROGRAM
)sh";

// Lower-casing has to come before the first sort, since uniq -c merges neighbouring lines only. On
// the text in kTest the earlier version counts The 2 and the 2 as separate words, while this one
// gives the 4. The second sort orders by falling count, then by word.
const char* const kFixedProgram = R"sh(cat >wordfreq.sh <<'PROGRAM'
#!/bin/sh
# Prints each word of standard input with the number of times it occurs, most frequent first.
tr -cs 'A-Za-z0-9' '\n' | tr 'A-Z' 'a-z' | grep -v '^$' | sort | uniq -c | sort -k1,1nr -k2,2 |
  awk '{ print $2, $1 }'
PROGRAM
)sh";

// Command substitution strips trailing newlines, so the program's last line break does not disturb
// the comparison. The cd lets the test be started from another directory.
const char* const kTest = R"sh(cat >test.sh <<'TEST'
#!/bin/sh
# Feeds a known text to wordfreq.sh and checks the counts.
set -e
cd "$(dirname "$0")"
got=$(printf 'The cat and the hat.\nThe end, the END!\n' | ./wordfreq.sh)
want=$(printf 'the 4\nend 2\nand 1\ncat 1\nhat 1')
if [ "$got" != "$want" ]; then
  printf 'want:\n%s\ngot:\n%s\nFAIL: wordfreq counts differ\n' "$want" "$got"
  exit 1
fi
echo "PASS: wordfreq counts"
TEST
)sh";

}  // namespace

Json usage_json(const ModelUsage& usage) {
  return Json{{"input_tokens", usage.input_tokens},
              {"output_tokens", usage.output_tokens},
              {"cache_read_input_tokens", usage.cache_read_input_tokens},
              {"cache_creation_input_tokens", usage.cache_creation_input_tokens}};
}

// Stops at the first user message that has content, so later ones, such as tool results, do not
// change the prompt from turn to turn. Kept blocks are joined by line breaks, and a message of
// nothing but reminders gives an empty string.
std::string user_prompt(const Json& request) {
  if (!request.is_object() || !request.contains("messages") || !request["messages"].is_array()) return {};
  for (const auto& message : request["messages"]) {
    if (!message.is_object() || message.value("role", "") != "user" || !message.contains("content")) continue;
    const auto& content = message["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
      for (const auto& block : content)
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string()) {
          const auto& text = block["text"].get_ref<const std::string&>();
          if (text.rfind(kReminder, 0) == 0) continue;
          if (!out.empty()) out += '\n';
          out += text;
        }
    return out;
  }
  return {};
}

// The user's words enter the script once, quoted, as the value of summary; the rest refers to that
// variable. Both README.md and wordfreq.sh must exist for the project to count as present, so a
// directory with just one of them gets the files written afresh.
std::string build_or_apply_command(std::string_view summary) {
  std::string line;
  for (char c : summary) {
    if (c == '\n') break;
    // Other control characters have no place in a one-line note (and NUL none in a shell word).
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') line += c;
  }
  std::string command = "name=$(basename \"$PWD\")\nsummary=" + shell_quoted(line) + "\n";
  command +=
      "if [ -e README.md ] && [ -e wordfreq.sh ]; then\n"
      "  printf -- '- %s\\n' \"$summary\" >>CHANGES.md\n"
      "  echo \"Applied the instruction to $name: $summary\"\n"
      "  echo \"Updated CHANGES.md\"\n"
      "else\n";
  command += kReadme;
  command += kBuggyProgram;
  command += "printf 'test:\\n\\t./test.sh\\n' >Makefile\n";
  command += kTest;
  // The test runs as an if condition, so its failure is printed while the command itself still
  // ends with status 0.
  command +=
      "printf '*.log\\n*.swp\\n.DS_Store\\n/tmp/\\n' >.gitignore\n"
      "chmod +x wordfreq.sh test.sh\n"
      "echo \"Created README.md, wordfreq.sh, test.sh, Makefile and .gitignore for $name\"\n"
      "if ./test.sh 2>&1; then echo \"All tests passed.\"; else echo \"The test fails.\"; fi\n"
      "fi\n";
  return command;
}

// The test comes last, so its exit status becomes that of the whole command. test.sh is not
// written here and must exist from the first round.
std::string repair_command() {
  std::string command = kFixedProgram;
  command +=
      "chmod +x wordfreq.sh\n"
      "echo \"Fixed wordfreq.sh: words are now counted without regard to case.\"\n"
      "./test.sh 2>&1\n";
  return command;
}

ModelReply scripted_reply(const Json& request) {
  ModelReply reply;
  if (!offers_bash(request)) {
    reply.content.push_back(text_block("This is the local stack's scripted model."));
    return reply;
  }
  const std::string prompt = user_prompt(request);
  const std::size_t turn = assistant_turns(request) + 1;
  if (turn == 1 && contains(prompt, kFortuneMarker)) reply.usage = kFortuneUsage;

  // Checked ahead of the turn number so that it wins on every turn: the conversation keeps asking
  // for another run of true and does not end by itself.
  if (contains(prompt, kNeverStopsMarker)) {
    reply.content.push_back(text_block("One more check."));
    reply.content.push_back(bash_call(turn, "true", "Check once more"));
    reply.stop_reason = "tool_use";
  } else if (turn == 1 && contains(prompt, kRepairMarker)) {
    reply.content.push_back(text_block("The program counts words without regard to case; fixing that."));
    reply.content.push_back(bash_call(turn, repair_command(), "Fix the word counting and run the test"));
    reply.stop_reason = "tool_use";
  } else if (turn == 1) {
    reply.content.push_back(text_block("Setting up the project."));
    reply.content.push_back(
        bash_call(turn, build_or_apply_command(prompt), "Write the project or apply the change"));
    reply.stop_reason = "tool_use";
  } else {
    // From the second turn on, the command's output becomes the closing text, and stop_reason
    // keeps its default end_turn, which ends the conversation. Blank output is replaced so that
    // the text block is not empty.
    const std::string output = trimmed(last_tool_output(request));
    reply.content.push_back(text_block(output.empty() ? std::string("Done.") : output));
  }
  return reply;
}

Json message_body(const ModelReply& reply, const std::string& id, const std::string& model) {
  return Json{{"id", id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", reply.content},
              {"stop_reason", reply.stop_reason},
              {"stop_sequence", nullptr},
              {"usage", usage_json(reply.usage)}};
}

std::string event_stream(const ModelReply& reply, const std::string& id, const std::string& model) {
  std::string out;
  // The opening usage has the input side; the output count comes with message_delta, as a real
  // stream reports it.
  Json opening = usage_json(reply.usage);
  opening["output_tokens"] = 1;
  add_event(out, Json{{"type", "message_start"},
                      {"message",
                       {{"id", id},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", Json::array()},
                        {"stop_reason", nullptr},
                        {"stop_sequence", nullptr},
                        {"usage", opening}}}});
  add_event(out, Json{{"type", "ping"}});
  for (std::size_t index = 0; index < reply.content.size(); ++index) {
    const Json& block = reply.content[index];
    const bool tool = block.value("type", "") == "tool_use";
    // A block opens empty and its deltas fill it: a text block starts with an empty string, a tool
    // call with an empty input object.
    Json start = tool ? Json{{"type", "tool_use"},
                             {"id", block["id"]},
                             {"name", block["name"]},
                             {"input", Json::object()}}
                      : Json{{"type", "text"}, {"text", ""}};
    add_event(out, Json{{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    // Tool input travels as JSON text cut by size, even inside an escape, so a piece need not
    // parse by itself; the reader joins the pieces of one index first.
    const std::string whole = tool ? json::dump_compact(block["input"]) : block["text"].get<std::string>();
    for (const std::string& piece : pieces(whole)) {
      Json delta = tool ? Json{{"type", "input_json_delta"}, {"partial_json", piece}}
                        : Json{{"type", "text_delta"}, {"text", piece}};
      add_event(out, Json{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    }
    add_event(out, Json{{"type", "content_block_stop"}, {"index", index}});
  }
  add_event(out, Json{{"type", "message_delta"},
                      {"delta", {{"stop_reason", reply.stop_reason}, {"stop_sequence", nullptr}}},
                      {"usage", usage_json(reply.usage)}});
  add_event(out, Json{{"type", "message_stop"}});
  return out;
}

}  // namespace quorvane::devstack

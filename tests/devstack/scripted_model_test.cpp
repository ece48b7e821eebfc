/*
 * Checks scripted answers at three levels: the reply chosen for a request, the shell commands
 * inside the replies, and a running stack reached over HTTP. cli_request() builds a conversation
 * as JSON, scripted_reply() picks an answer from it, and event_stream(), read_events() and
 * assemble() carry that answer through the wire format and back into one message to compare. The
 * commands are run by bash in one directory, where order matters: build, repair, then
 * instructions, each working on the files left by the step before. The last test posts requests to
 * a live stack and reads its counters.
 */
#include "scripted_model.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "sse_reader.hpp"
#include "stack_thread.hpp"
#include "support/program.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::devstack {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using testing::assemble;
using testing::read_events;

// Sent as a text block of its own ahead of the prompt. The expected commands are made from the
// prompt's first line, so a reply that took the first text block for the prompt would fail the
// cases below.
const std::string kReminder = "<system-reminder>\nAs you answer, you can use the tools.\n</system-reminder>";
// Two paragraphs, because only the first line may end up in the build command; the requirements
// after the blank line must not.
const std::string kBuildPrompt =
    "Build a small command-line program that demonstrates Shell: it counts words.\n\nRequirements: a test.";
// The words "but its tests fail" come up again in the side request below, which has no tools and
// must not be taken for a repair.
const std::string kRepairPrompt =
    "The project in the current directory was built for the request below, but its tests fail.\n\nTest "
    "command: make test";

Json bash_tool() {
  return Json{{"name", "Bash"},
              {"description", "Runs a command"},
              {"input_schema", {{"type", "object"}, {"properties", {{"command", {{"type", "string"}}}}}}}};
}

// A turn of the coding CLI's conversation: its prompt (after a reminder, as the CLI sends it), then
// `done` earlier tool calls, each answered with `tool_output`.
Json cli_request(const std::string& prompt, int done, const std::string& tool_output = "ok") {
  // The list ends up with 1 + 2 * done messages: done = 0 gives the prompt alone, done = 5 gives
  // eleven. The last one is from the user in both cases, so it is the model's turn.
  Json messages = Json::array();
  messages.push_back(Json{{"role", "user"},
                          {"content", Json::array({Json{{"type", "text"}, {"text", kReminder}},
                                                   Json{{"type", "text"}, {"text", prompt}}})}});
  for (int i = 1; i <= done; ++i) {
    // The id ties a tool_result to the tool_use before it, so both messages of a round use the
    // same one.
    const std::string id = "toolu_" + std::to_string(i);
    messages.push_back(Json{
        {"role", "assistant"},
        {"content",
         Json::array(
             {Json{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "true"}}}}})}});
    messages.push_back(
        Json{{"role", "user"},
             {"content",
              Json::array({Json{{"type", "tool_result"}, {"tool_use_id", id}, {"content", tool_output}}})}});
  }
  // Bash is listed second, after a tool with nothing but a name, so finding it takes a look
  // through the list and not just at its first entry.
  return Json{{"model", "claude-test"},
              {"stream", true},
              {"system", Json::array({Json{{"type", "text"}, {"text", "You are a coding agent."}}})},
              {"tools", Json::array({Json{{"name", "Read"}}, bash_tool()})},
              {"messages", messages}};
}

// The reply as the CLI sees it: streamed, then read back.
Json streamed(const Json& request) {
  // assemble() throws when the events are out of order, so this checks the shape of the stream as
  // well as its content. A request without a model is streamed with an empty model name.
  return assemble(read_events(event_stream(scripted_reply(request), "msg_1", request.value("model", ""))));
}

Json usage(const ModelUsage& u) {
  return usage_json(u);
}

TEST(ScriptedModel, AnswersEachTurnOfTheStoryAsAStreamTheCliCanRead) {
  struct Case {
    std::string name;
    Json request;
    std::string stop_reason;
    std::string command;  // of the tool call; empty: no tool call
    std::string text;     // the last text block
    ModelUsage usage;
  };
  // Long enough to be cut into pieces, with characters of two, three and four bytes at every offset.
  std::string long_text;
  // One round is 2 + 3 + 4 = 9 bytes, so the text is 1080 bytes long. It has to come back
  // unchanged after being split over deltas and joined again.
  for (int i = 0; i < 120; ++i) long_text += "é—😀";
  const std::string first_line =
      "Build a small command-line program that demonstrates Shell: it counts words.";
  // A row with a command expects a text block followed by a Bash call; a row without one expects a
  // single text block. Tool output comes back as the final text without its last newline: "Created
  // README.md\nThe test fails.\n" becomes "Created README.md\nThe test fails.". The endless story
  // still asks for a tool after five rounds, and the costly one reports kFortuneUsage on its first
  // turn only.
  const std::vector<Case> cases{
      {"build", cli_request(kBuildPrompt, 0), "tool_use", build_or_apply_command(first_line),
       "Setting up the project.", kTurnUsage},
      {"build, the tool's output back", cli_request(kBuildPrompt, 1, "Created README.md\nThe test fails.\n"),
       "end_turn", "", "Created README.md\nThe test fails.", kTurnUsage},
      {"repair", cli_request(kRepairPrompt, 0), "tool_use", repair_command(),
       "The program counts words without regard to case; fixing that.", kTurnUsage},
      {"repair, the tool's output back", cli_request(kRepairPrompt, 1, "PASS: wordfreq counts"), "end_turn",
       "", "PASS: wordfreq counts", kTurnUsage},
      {"instruction", cli_request("Add a --top option\nand say so in the README", 0), "tool_use",
       build_or_apply_command("Add a --top option"), "Setting up the project.", kTurnUsage},
      {"not ASCII", cli_request("Zähle Wörter — schnell ✓", 0), "tool_use",
       build_or_apply_command("Zähle Wörter — schnell ✓"), "Setting up the project.", kTurnUsage},
      {"never stops, first turn", cli_request("Shell that never stops", 0), "tool_use", "true",
       "One more check.", kTurnUsage},
      {"never stops, sixth turn", cli_request("Shell that never stops", 5), "tool_use", "true",
       "One more check.", kTurnUsage},
      {"costs a fortune, first turn", cli_request("Shell that costs a fortune", 0), "tool_use",
       build_or_apply_command("Shell that costs a fortune"), "Setting up the project.", kFortuneUsage},
      {"costs a fortune, second turn", cli_request("Shell that costs a fortune", 1, "done"), "end_turn", "",
       "done", kTurnUsage},
      {"a long answer not in ASCII", cli_request(kBuildPrompt, 1, long_text), "end_turn", "", long_text,
       kTurnUsage},
      {"a side request without tools",
       Json{{"model", "claude-small"},
            {"stream", true},
            {"messages",
             Json::array({Json{{"role", "user"}, {"content", "Write a title for: but its tests fail"}}})}},
       "end_turn", "", "This is the local stack's scripted model.", kTurnUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json message;
    // The assertions that follow index into the message, so a stream that cannot be read ends the
    // test here instead of failing on an empty value.
    ASSERT_NO_THROW(message = streamed(c.request));
    EXPECT_EQ(message["id"], "msg_1");
    EXPECT_EQ(message["role"], "assistant");
    EXPECT_EQ(message["model"], c.request["model"]);
    EXPECT_EQ(message["stop_reason"], c.stop_reason);
    EXPECT_EQ(message["usage"], usage(c.usage));
    const Json& content = message["content"];
    ASSERT_FALSE(content.empty());
    const Json& last = content.back();
    // The endless story's command is "true", which is not empty, so it takes the branch for tool
    // calls like the other commands.
    if (c.command.empty()) {
      ASSERT_EQ(content.size(), 1u);
      EXPECT_EQ(last["type"], "text");
      EXPECT_EQ(last["text"], c.text);
    } else {
      // The order is fixed: the text comes first and the tool call last, which is why content[0]
      // holds the text and back() the call.
      ASSERT_EQ(content.size(), 2u);
      EXPECT_EQ(content[0]["text"], c.text);
      EXPECT_EQ(last["type"], "tool_use");
      EXPECT_EQ(last["name"], "Bash");
      EXPECT_EQ(last["input"]["command"], c.command);
      EXPECT_FALSE(last["input"]["description"].get<std::string>().empty());
    }
    // Not streamed: the same message in one object.
    Json whole = c.request;
    // The request differs from the streamed one in this flag alone, so a difference between the
    // two messages can only come from the way they are delivered.
    whole["stream"] = false;
    EXPECT_EQ(message_body(scripted_reply(whole), "msg_1", c.request.value("model", "")), message);
  }
}

TEST(ScriptedModel, StreamsEventsInTheMessagesApiOrder) {
  const std::string body = event_stream(scripted_reply(cli_request(kBuildPrompt, 0)), "msg_7", "m");
  std::vector<std::string> names;
  for (const auto& e : read_events(body)) {
    EXPECT_EQ(e.data["type"], e.name);
    names.push_back(e.name);
  }
  // Must hold before the lines below: front() and back() need an element, and size() - 2 would
  // wrap around on a shorter list.
  ASSERT_GE(names.size(), 10u);
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_EQ(names[names.size() - 2], "message_delta");
  // The tool call's input is long enough to come in several pieces.
  std::size_t json_deltas = 0;
  for (const auto& e : read_events(body))
    if (e.name == "content_block_delta" && e.data["delta"]["type"] == "input_json_delta") ++json_deltas;
  // More than three means at least four pieces, so assemble() is really tested on joining partial
  // JSON that cannot be parsed piece by piece.
  EXPECT_GT(json_deltas, 3u);
  // The opening usage leaves the output count to message_delta.
  const Json start = read_events(body).front().data["message"]["usage"];
  EXPECT_EQ(start["input_tokens"], kTurnUsage.input_tokens);
  // A smaller opening count does no harm to the total, since assemble() overwrites it with the
  // usage in message_delta.
  EXPECT_LT(start["output_tokens"], kTurnUsage.output_tokens);
}

// The story's commands run by a real shell, in order, in one directory.
TEST(ScriptedModel, CommandsWriteAFailingProjectRepairItAndRecordInstructionsWithoutRunningThem) {
  quorvane::testing::TempDir dir("scripted-model");
  const fs::path project = dir / "word-counter";
  fs::create_directories(project);
  // Runs in the project directory with nothing but PATH in its environment. Error output is merged
  // into `out`, so a failed assertion that prints `out` shows the shell's complaints too.
  const auto bash = [&](const std::string& command) {
    quorvane::testing::ProgramOptions options;
    options.env = {"PATH=/usr/bin:/bin"};
    options.cwd = project;
    options.merge_err = true;
    return quorvane::testing::run_program({"/bin/bash", "-c", command}, options);
  };
  const auto test_passes = [&] { return bash("./test.sh").status == 0; };

  // The prompt is data on both paths: quotes, expansions and a second line never run as code.
  const std::string hostile = "Count it's $(touch pwned) `touch pwned` \"$HOME\"";
  // The apostrophe would end a single-quoted string, and $( ) and backticks would run inside
  // double quotes. The added second line would be a command of its own if the newline got through.
  // Each of these would leave a file named pwned.
  const auto built = bash(build_or_apply_command(hostile + "\ntouch pwned"));
  ASSERT_EQ(built.status, 0) << built.out;
  for (const char* file : {"README.md", "wordfreq.sh", "test.sh", "Makefile", ".gitignore"})
    EXPECT_TRUE(fs::exists(project / file)) << file;
  EXPECT_FALSE(fs::exists(project / "CHANGES.md"));
  // The command itself exits with 0 although the project's test fails; the failure is reported in
  // the output, which the CLI sends back as the tool's result.
  EXPECT_NE(built.out.find("The test fails."), std::string::npos) << built.out;
  EXPECT_FALSE(test_passes()) << "the first version has its bug";
  // The Makefile has to pass the script's failure on, since make is the other way to run the test.
  EXPECT_NE(bash("make -s test").status, 0);
  const std::string readme = quorvane::testing::read_file(project / "README.md");
  // rfind with position 0 matches only at the start, so this is a prefix check. The prompt's first
  // line stands there character for character, followed directly by the next heading, so the
  // second line was dropped.
  EXPECT_EQ(readme.rfind("# word-counter\n\n" + hostile + "\n\n## Run", 0), 0u) << readme;
  EXPECT_FALSE(fs::exists(project / "pwned"));

  const auto repaired = bash(repair_command());
  EXPECT_EQ(repaired.status, 0) << repaired.out;
  EXPECT_TRUE(test_passes());
  EXPECT_EQ(bash("make -s test").status, 0);

  const std::vector<std::string> instructions{"Add a --top option",
                                              "it's $(touch pwned) `touch pwned` \"$HOME\"",
                                              "- add a dark mode\n- touch pwned"};
  // Grows with the loop, so each round also checks that earlier entries are kept. The third
  // instruction adds "- - add a dark mode": its own dash stays behind the list's dash, and its
  // second line is cut off.
  std::string want = "";
  for (const auto& instruction : instructions) {
    SCOPED_TRACE(instruction);
    // The same function wrote the project earlier. Now that the project exists, its command has to
    // add to CHANGES.md instead, so the three instructions depend on the build and repair above.
    const auto applied = bash(build_or_apply_command(instruction));
    EXPECT_EQ(applied.status, 0) << applied.out;
    want += "- " + instruction.substr(0, instruction.find('\n')) + "\n";
    EXPECT_EQ(quorvane::testing::read_file(project / "CHANGES.md"), want);
    EXPECT_FALSE(fs::exists(project / "pwned"));
  }
  EXPECT_EQ(quorvane::testing::read_file(project / "README.md"), readme)
      << "the project is not written again";
  EXPECT_TRUE(test_passes()) << "the repaired program stays";
}

TEST(ScriptedModel, TheStackStreamsToTheCliAndKeepsTheKeyCheckAndTheSpecAnswer) {
  testing::StackThread stack;
  net::io_context io;
  // Sends one request and waits for the answer on the test's own io_context. The key is a
  // parameter so that the refused request differs from an accepted one in nothing else.
  const auto post = [&](const Json& body, const std::string& key) {
    http::Request request;
    request.method = "POST";
    request.url = stack.url() + "/v1/messages?beta=true";
    request.timeout = std::chrono::seconds(10);
    request.headers.emplace_back("x-api-key", key);
    request.json(body);
    return quorvane::testing::run(io, http::fetch(std::move(request)));
  };

  EXPECT_EQ(testing::call(io, "GET", stack.url() + "/api/hello").status, 200u);

  const auto events = post(cli_request("Shell that costs a fortune", 0), testing::test_options().model_key);
  ASSERT_EQ(events.status, 200u) << events.body;
  // Compares the start only, so parameters after the media type are allowed.
  EXPECT_EQ(events.header("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
  const Json message = assemble(read_events(events.body));
  EXPECT_EQ(message["usage"], usage_json(kFortuneUsage));
  EXPECT_EQ(message["content"].back()["input"]["command"],
            build_or_apply_command("Shell that costs a fortune"));

  // Without tools there is nothing to call, so the answer has to be plain text that ends the turn;
  // without streaming it is one JSON object.
  Json side = cli_request("hello", 0);
  side.erase("tools");
  side["stream"] = false;
  const auto plain = post(side, testing::test_options().model_key);
  ASSERT_EQ(plain.status, 200u) << plain.body;
  EXPECT_EQ(plain.json()["content"][0]["type"], "text");
  EXPECT_EQ(plain.json()["stop_reason"], "end_turn");

  const auto refused = post(cli_request("hello", 0), "sk-wrong");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.json()["error"]["type"], "authentication_error");

  // The skill is the rest of the first line after the colon. The second line must stay out of it,
  // since the expected spec is made from "Shell that never stops" alone.
  const Json spec_request{{"model", "m"},
                          {"max_tokens", 100},
                          {"messages", Json::array({Json{{"role", "user"},
                                                         {"content",
                                                          "Generate a portfolio demo project for the skill: "
                                                          "Shell that never stops\nMore context."}}})}};
  const auto spec = post(spec_request, testing::test_options().model_key);
  ASSERT_EQ(spec.status, 200u) << spec.body;
  const std::string text = spec.json()["content"][0]["text"];
  EXPECT_EQ(text, "```json\n" + json::dump_indented(spec_for_skill("Shell that never stops")) + "\n```");
  EXPECT_NE(spec_for_skill("Shell that never stops")["build_prompt"].get<std::string>().find(
                "Shell that never stops"),
            std::string::npos)
      << "the skill's words reach the coding CLI's prompt";

  const Json s = testing::state(io, stack.url());
  // The streamed, the plain and the spec request make three. The one with the wrong key counts as
  // refused and not as a model request.
  EXPECT_EQ(s["counts"]["model_requests"], 3);
  EXPECT_EQ(s["counts"]["refused"], 1);
}

}  // namespace
}  // namespace quorvane::devstack

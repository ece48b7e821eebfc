#include "stack.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/backend/portfolio_api.hpp"
#include "agent/spec/spec_generation.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "stack_thread.hpp"
#include "support/run.hpp"

namespace quorvane::devstack {
namespace {

namespace net = boost::asio;
using quorvane::testing::run;
using testing::call;
using testing::StackThread;
using testing::wait_for_state;

const std::string kKey = testing::test_options().agent_key;

// A complete record that the stack accepts. Tests vary the name, or take a member away, to get a
// record that is wrong in one respect only.
Json project_body(const std::string& name) {
  return Json{{"name", name},         {"title", "Go Starter"}, {"description", "d"},
              {"skill", "Go"},        {"tech_stack", Json::array({"Go"})}, {"status", "building"}};
}

TEST(DevstackBackend, ServesTheAgentsPortfolioClientFromRegistrationToInstruction) {
  StackThread stack;
  net::io_context io;
  agent::PortfolioAPI api(stack.url(), kKey);

  // An unknown name is a normal answer, an empty optional, and not an exception.
  EXPECT_FALSE(run(io, api.lookup("go-starter-skill")).has_value());
  const Json created = run(io, api.create(project_body("go-starter-skill")));
  const std::string id = created.at("id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(created["status"], "building");

  auto found = run(io, api.lookup("go-starter-skill"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["id"], id);

  run(io, api.post_log(id, "Spec generated: Go Starter"));
  const Json updated = run(io, api.update(id, Json{{"status", "built"}, {"build_log", "ok"},
                                                   {"github_url", "git@github.com:o/go-starter-skill.git"}}));
  EXPECT_EQ(updated["status"], "built");
  run(io, agent::send_heartbeat(stack.url(), kKey));

  EXPECT_TRUE(run(io, api.pending_instructions()).empty());
  // Queued by project name with a raw request, while the pending list below gives the project's
  // id, which is what update() needs.
  auto queued = call(io, "POST", stack.url() + "/api/v1/portfolio/instructions",
                     Json{{"name", "go-starter-skill"}, {"instruction", "Add a --top option"}}, kKey);
  ASSERT_EQ(queued.status, 200u) << queued.body;
  const Json pending = run(io, api.pending_instructions());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], id);
  EXPECT_EQ(pending[0]["name"], "go-starter-skill");
  EXPECT_EQ(pending[0]["instruction"], "Add a --top option");

  // Taking an instruction is an ordinary update of the project. It sends a single member, and the
  // state below shows that status and github_url from the earlier update are kept.
  run(io, api.update(id, Json{{"instruction_status", "in_progress"}}));
  EXPECT_TRUE(run(io, api.pending_instructions()).empty()) << "taken instructions are not listed again";

  const Json s = testing::state(io, stack.url());
  ASSERT_EQ(s["projects"].size(), 1u);
  EXPECT_EQ(s["projects"][0]["status"], "built");
  EXPECT_EQ(s["projects"][0]["github_url"], "git@github.com:o/go-starter-skill.git");
  EXPECT_EQ(s["projects"][0]["instruction_status"], "in_progress");
  // Exactly one line: the build_log member sent with the update does not go into the development
  // log.
  ASSERT_EQ(s["development_log"].size(), 1u);
  EXPECT_EQ(s["development_log"][0]["project"], "go-starter-skill");
  EXPECT_EQ(s["development_log"][0]["message"], "Spec generated: Go Starter");
  ASSERT_EQ(s["heartbeats"].size(), 1u);
  // The test passes only the address and the key, so this name comes from send_heartbeat() itself.
  EXPECT_EQ(s["heartbeats"][0]["component_name"], "portfolio-agent");
}

TEST(DevstackBackend, RefusesEveryRequestWithAWrongKey) {
  StackThread stack;
  net::io_context io;
  // A project made with the right key, so that refusals cannot be mistaken for "not found".
  const Json created = run(io, agent::PortfolioAPI(stack.url(), kKey).create(project_body("kept-skill")));
  const std::string id = created["id"];
  // Gives pending_instructions() something to return and leaves a text that an accepted "y" would
  // replace.
  call(io, "POST", stack.url() + "/api/v1/portfolio/instructions",
       Json{{"name", "kept-skill"}, {"instruction", "x"}}, kKey);

  // No key, a different one, one in capitals, and the right key without its first character, so
  // neither a partial match nor an empty value may pass.
  const std::vector<std::string> keys{std::string(), std::string("wrong"), "TEST-AGENT-KEY", kKey.substr(1)};
  for (const std::string& key : keys) {
    SCOPED_TRACE("key '" + key + "'");
    agent::PortfolioAPI api(stack.url(), key);
    EXPECT_ANY_THROW(run(io, api.lookup("kept-skill")));
    EXPECT_ANY_THROW(run(io, api.create(project_body("other-skill"))));
    EXPECT_ANY_THROW(run(io, api.update(id, Json{{"status", "failed"}})));
    EXPECT_ANY_THROW(run(io, api.pending_instructions()));
    // These two are called without an expected exception: a refused log line or heartbeat must not
    // throw, since an exception here would fail the test. Only the state shows that nothing was
    // stored.
    run(io, api.post_log(id, "refused line"));
    run(io, agent::send_heartbeat(stack.url(), key));
    EXPECT_EQ(call(io, "POST", stack.url() + "/api/v1/portfolio/instructions",
                   Json{{"name", "kept-skill"}, {"instruction", "y"}}, key)
                  .status,
              401u);
  }
  const Json s = testing::state(io, stack.url());
  ASSERT_EQ(s["projects"].size(), 1u);
  EXPECT_EQ(s["projects"][0]["status"], "building");
  EXPECT_EQ(s["projects"][0]["instruction"], "x");
  EXPECT_TRUE(s["development_log"].empty());
  EXPECT_TRUE(s["heartbeats"].empty());
  // Four keys times seven requests makes 28: lookup, create, update, pending, log, heartbeat and
  // the raw instruction. The exact number also shows that a refused request is not sent again.
  EXPECT_EQ(s["counts"]["refused"], 4 * 7);
}

TEST(DevstackBackend, AnswersMalformedRecordsWithClientErrors) {
  StackThread stack;
  net::io_context io;
  const std::string base = stack.url() + "/api/v1/portfolio";
  const Json created = call(io, "POST", base, project_body("one-skill"), kKey).json();
  const std::string id = created["id"];

  struct Case {
    const char* name;
    const char* method;
    std::string url;
    Json body;
    unsigned status;
  };
  // Has a new name, so the missing title is the only reason to refuse it and the answer cannot be
  // the 409 for a duplicate.
  Json no_title = project_body("two-skill");
  no_title.erase("title");
  // The codes tell the reasons apart: 409 for a name already taken, 422 for content that breaks a
  // rule, 404 for a project that does not exist. The rows with 404 carry a well-formed body, so
  // the unknown project is what decides. No row may change the stored project, so their order does
  // not matter.
  const std::vector<Case> cases{
      {"duplicate name", "POST", base, project_body("one-skill"), 409},
      {"missing title", "POST", base, no_title, 422},
      {"unknown status", "PATCH", base + "/" + id, Json{{"status", "done"}}, 422},
      {"unknown member", "PATCH", base + "/" + id, Json{{"colour", "red"}}, 422},
      {"id is not writable", "PATCH", base + "/" + id, Json{{"id", "x"}}, 422},
      {"tech_stack not a list", "PATCH", base + "/" + id, Json{{"tech_stack", "Go"}}, 422},
      {"unknown project", "PATCH", base + "/00000000-0000-4000-8000-000000000000", Json{{"status", "built"}}, 404},
      {"log for unknown project", "POST", base + "/nope/log", Json{{"message", "m"}}, 404},
      {"instruction for unknown project", "POST", base + "/instructions",
       Json{{"name", "nope-skill"}, {"instruction", "i"}}, 404},
      {"empty instruction", "POST", base + "/instructions", Json{{"name", "one-skill"}, {"instruction", ""}}, 422},
      {"lookup without name", "GET", base + "/lookup", nullptr, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(io, c.method, c.url, c.body, kKey).status, c.status);
  }
  // A body that is not JSON at all.
  http::Request raw;
  // Built by hand because call() takes its body as Json and could not send broken text. The key is
  // right, so the request gets as far as the parser, which answers 400 and not 422.
  raw.method = "POST";
  raw.url = base;
  raw.headers = {{"X-Agent-Key", kKey}, {"Content-Type", "application/json"}};
  raw.body = "{not json";
  EXPECT_EQ(run(io, http::fetch(raw)).status, 400u);

  // After all the refused requests the first project is still alone and unchanged in status.
  const Json s = testing::state(io, stack.url());
  ASSERT_EQ(s["projects"].size(), 1u);
  EXPECT_EQ(s["projects"][0]["status"], "building");
}

TEST(DevstackLink, RecordsStatusAndLogMessagesOfTheAgentsLinkClient) {
  StackThread stack;
  net::io_context io;
  link::AgentWSClient client("portfolio-agent", "portfolio-agent-devbox", stack.link_url(), kKey);

  // The coroutine uses the lambda's captures, so the lambda must outlive it. It does, because the
  // temporary lasts until run() has returned the result.
  const Json s = run(io, [&]() -> net::awaitable<Json> {
    co_await client.start();
    net::steady_timer timer(co_await net::this_coro::executor);
    // Waits for the connection for at most 200 * 25 ms = 5 s. When the time is up the test goes
    // on, and the checks on the state fail instead of the loop hanging.
    for (int i = 0; i < 200 && !client.connected(); ++i) {
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(net::use_awaitable);
    }
    const std::string busy = "busy";
    const std::string task = "portfolio_build";
    const Json detail{{"skill", "Go"}};
    co_await client.send_status(busy, task, detail);
    const std::string info = "info";
    const std::string line = "Loaded 3 skills from /srv/skill.md";
    co_await client.send_log(info, line);
    // Waits for both effects, because sending returns before the stack is known to have handled
    // the message. The state is taken while the client is still connected.
    std::function<bool(const Json&)> logged = [](const Json& st) {
      return st["link"]["log"].size() == 1 && st["link"]["status"] == "busy";
    };
    Json last = co_await testing::wait_for_state_async(stack.url(), logged);
    co_await client.stop();
    co_return last;
  }());

  EXPECT_EQ(s["link"]["instance_id"], "portfolio-agent-devbox");
  EXPECT_EQ(s["link"]["status"], "busy");
  EXPECT_EQ(s["link"]["task"], "portfolio_build");
  EXPECT_EQ(s["link"]["detail"]["skill"], "Go");
  // The test sends only "busy"; the first status comes from the client when it connects.
  EXPECT_EQ(s["link"]["messages"]["status"], 2) << "online, then busy";
  ASSERT_EQ(s["link"]["log"].size(), 1u);
  EXPECT_EQ(s["link"]["log"][0]["level"], "info");
  EXPECT_EQ(s["link"]["log"][0]["message"], "Loaded 3 skills from /srv/skill.md");

  // The stack learns of the disconnect in its own time after stop(), so the state is polled rather
  // than read once.
  const Json after = wait_for_state(io, stack.url(), [](const Json& st) { return !st["link"]["connected"]; });
  EXPECT_FALSE(after["link"]["connected"]);
}

TEST(DevstackLink, RefusesAWrongKey) {
  // The scale is set through a free function and would outlast this test, so it goes back to 1.0
  // once the run is over.
  async::set_time_scale(0.001);
  StackThread stack;
  net::io_context io;
  link::AgentWSClient client("portfolio-agent", "intruder", stack.link_url(), "not-the-key");
  const Json s = run(io, [&]() -> net::awaitable<Json> {
    co_await client.start();
    // Three attempts show that the client tries again after a refusal and that the stack refuses
    // it each time.
    std::function<bool(const Json&)> refused = [](const Json& st) { return st["link"]["attempts"] >= 3; };
    Json last = co_await testing::wait_for_state_async(stack.url(), refused);
    // Read before stop(), so that the value tells about the attempts and not about the shutdown.
    const bool ever_connected = client.connected();
    co_await client.stop();
    EXPECT_FALSE(ever_connected);
    co_return last;
  }());
  async::set_time_scale(1.0);
  EXPECT_GE(s["link"]["attempts"], 3);
  // Attempts and connections are counted apart: a refused attempt raises the first and leaves the
  // second at 0.
  EXPECT_EQ(s["link"]["connections"], 0);
  EXPECT_FALSE(s["link"]["connected"]);
}

TEST(DevstackModel, GivesTheAgentsSpecGenerationAValidSpecWithMarketplaceContext) {
  StackThread stack;
  // generate_project_spec() takes only the client and the skill, so the marketplace's token and
  // address have to reach it through the environment. Both variables are removed after the two
  // calls, so that later tests in this process do not see them.
  net::io_context io;
  ::setenv("FREELANCER_API_TOKEN", testing::test_options().marketplace_token.c_str(), 1);
  ::setenv("QUORVANE_FREELANCER_API_ROOT", stack.marketplace_url().c_str(), 1);

  anthropic::ClientOptions options;
  options.base_url = stack.url();
  anthropic::Client client(testing::test_options().model_key, options);
  const agent::ProjectSpec first = run(io, agent::generate_project_spec(client, "Rust & C++"));
  const agent::ProjectSpec again = run(io, agent::generate_project_spec(client, "Rust & C++"));
  ::unsetenv("FREELANCER_API_TOKEN");
  ::unsetenv("QUORVANE_FREELANCER_API_ROOT");

  EXPECT_EQ(first, again) << "the stand-in answers deterministically";
  // Shows how a skill becomes a name: "Rust & C++" is put in lower case, the "&" is dropped, each
  // "+" is spelled "plus", and the words are joined by dashes before "-starter-skill". The title
  // and the prompt keep the skill as written.
  EXPECT_EQ(first["name"], "rust-cplusplus-starter-skill");
  EXPECT_NE(first["title"].get<std::string>().find("Rust & C++"), std::string::npos);
  EXPECT_NE(first["build_prompt"].get<std::string>().find("Rust & C++"), std::string::npos);
  EXPECT_EQ(first["tech_stack"][0], "Rust & C++");

  const Json s = testing::state(io, stack.url());
  // Two calls make two model requests, one each. The state is read before the client with the
  // wrong key runs, so that call cannot affect the numbers.
  EXPECT_EQ(s["counts"]["model_requests"], 2);
  EXPECT_EQ(s["counts"]["marketplace_requests"], 2) << "the listings were fetched with the token";

  anthropic::Client wrong("not-the-model-key", options);
  EXPECT_ANY_THROW(run(io, agent::generate_project_spec(wrong, "Go")));
}

TEST(DevstackTelemetry, RecordsTransactionsOfAcceptedEnvelopes) {
  StackThread stack;
  net::io_context io;
  const std::string payload =
      R"({"type": "transaction", "transaction": "build:Go", "contexts": {"trace": {"op": "agent.portfolio_build", )"
      R"("status": "ok"}}, "tags": {"skill": "Go"}})";
  // An envelope is a header line, then an item header and its payload. The length is taken from
  // the payload's size in bytes, so editing the payload cannot make the two disagree.
  const std::string body = "{\"event_id\": \"0123456789abcdef0123456789abcdef\"}\n"
                           "{\"type\": \"transaction\", \"length\": " +
                           std::to_string(payload.size()) + "}\n" + payload + "\n";
  auto post = [&](const std::string& key) {
    http::Request r;
    r.method = "POST";
    r.url = stack.url() + "/api/1/envelope/";
    // The key travels as one field in a comma-separated header, so the stack has to pick it out
    // before it can compare it.
    r.headers = {{"Content-Type", "application/x-sentry-envelope"},
                 {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=q/1, sentry_key=" + key}};
    r.body = body;
    return run(io, http::fetch(r)).status;
  };
  EXPECT_EQ(post("wrongkey"), 401u);
  EXPECT_EQ(post(testing::test_options().sentry_key), 200u);

  const Json s = testing::state(io, stack.url());
  ASSERT_EQ(s["transactions"].size(), 1u);
  EXPECT_EQ(s["transactions"][0]["transaction"], "build:Go");
  // The op and the status come from contexts.trace inside the payload, while the transaction's
  // name is a top-level member.
  EXPECT_EQ(s["transactions"][0]["op"], "agent.portfolio_build");
  EXPECT_EQ(s["transactions"][0]["status"], "ok");
  // One, although two were posted: the envelope with the wrong key is not counted.
  EXPECT_EQ(s["counts"]["envelopes"], 1);
}

TEST(DevstackTelemetry, ParsesEnvelopeItemsWithAndWithoutLengths) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> types;  // empty with `fails`
    bool fails = false;
  };
  // With a length the payload is cut by bytes: the first row's 10 bytes include the newline in the
  // middle. Without a length it ends at the next newline or at the end of the body. A header with
  // no items is valid and gives an empty list, while a length of 99 runs past the end and must
  // throw.
  const std::vector<Case> cases{
      {"length with a newline inside the payload", "{}\n{\"type\": \"event\", \"length\": 10}\n{\"a\":\n\"b\"}\n",
       {"event"}},
      {"items separated by newlines", "{}\n{\"type\": \"event\"}\n{\"a\": 1}\n{\"type\": \"transaction\"}\n{}\n",
       {"event", "transaction"}},
      {"last item without a final newline", "{}\n{\"type\": \"session\"}\n{\"s\": 1}", {"session"}},
      {"header only", "{\"event_id\": \"x\"}\n", {}},
      {"length beyond the body", "{}\n{\"type\": \"event\", \"length\": 99}\n{}\n", {}, true},
      {"header not JSON", "nope\n", {}, true},
      {"item without a type", "{}\n{\"length\": 2}\n{}\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_ANY_THROW(parse_envelope(c.body));
      continue;
    }
    const Json items = parse_envelope(c.body);
    // Stops the test on a wrong count, because the loop uses the same index for both lists.
    ASSERT_EQ(items.size(), c.types.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i]["type"], c.types[i]);
      EXPECT_TRUE(items[i].contains("payload"));
    }
  }
}

}  // namespace
}  // namespace quorvane::devstack

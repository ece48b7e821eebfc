#include "agent/spec/spec_generation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes/http/http_server.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/text/text.hpp"
#include "support/capture_sink.hpp"
#include "support/run.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using fakes::HttpRequest;
using fakes::HttpResponse;
using fakes::HttpServer;
using fakes::ScopedEnv;

// The last paragraph of a user message that carries listings.
const std::string kClosing =
    "Use these as inspiration \u2014 pick the most interesting/common pattern you see and build an MVP that "
    "demonstrates you could deliver this kind of work. The demo should feel like a real deliverable, not a toy "
    "example.";

const Json SPEC = Json{{"name", "rust-cli-skill"}, {"title", "Rust CLI"}, {"build_prompt", "Build it."}};

HttpResponse model_reply(const std::string& text) {
  return HttpResponse::json(200, Json{{"id", "msg_1"},
                                      {"type", "message"},
                                      {"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
}

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A model peer and a marketplace peer on loopback, and the environment pointing at them.
class SpecGenerationTest : public ::testing::Test {
 protected:
  SpecGenerationTest()
      : model_(io_, [this](const HttpRequest& r) { return answer_model(r); }),
        market_(io_, [this](const HttpRequest& r) { return answer_market(r); }),
        root_("QUORVANE_FREELANCER_API_ROOT", market_.url() + "/api"),
        token_("FREELANCER_API_TOKEN", std::nullopt),
        client_("sk-test-key", {.base_url = model_.url(), .max_retries = 0}) {}

  net::awaitable<HttpResponse> answer_model(const HttpRequest&) { co_return model_response_; }
  net::awaitable<HttpResponse> answer_market(const HttpRequest&) { co_return market_response_; }

  ProjectSpec generate(const std::string& skill) {
    return testing::run(io_, generate_project_spec(client_, skill));
  }

  // The user message of the last model request, after `count` requests in all.
  std::string user_message(std::size_t count = 1) const {
    const auto requests = model_.requests();
    EXPECT_EQ(requests.size(), count);
    if (requests.empty()) return "";
    return requests.back().json().at("messages").at(0).at("content").get<std::string>();
  }

  net::io_context io_;
  HttpResponse model_response_ = model_reply(SPEC.dump());
  HttpResponse market_response_ =
      HttpResponse::json(200, Json{{"status", "success"}, {"result", {{"projects", Json::array()}}}});
  HttpServer model_;
  HttpServer market_;
  ScopedEnv root_;
  ScopedEnv token_;
  anthropic::Client client_;
};

TEST_F(SpecGenerationTest, TheOverrideIsReturnedWithoutAnyRequest) {
  ScopedEnv token("FREELANCER_API_TOKEN", "tok");
  testing::ScopedCapture capture;
  auto spec = generate("PHP");
  EXPECT_EQ(spec.at("name"), "php-webterminal-skill");
  EXPECT_EQ(spec.at("title"), "PHP Web Terminal \u2014 Browser-Based Linux Shell");
  EXPECT_EQ(spec.at("tech_stack"),
            Json::array({"PHP", "WebSockets", "xterm.js", "HTML5", "CSS3", "JavaScript"}));
  const auto prompt = spec.at("build_prompt").get<std::string>();
  const auto lines = text::split_lines(prompt);
  EXPECT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines.front(),
            "Build a PHP web application that provides an interactive Linux terminal in the browser.");
  EXPECT_NE(prompt.find("1) `php server.php` to start"), std::string::npos);
  EXPECT_FALSE(prompt.ends_with("\n"));
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_TRUE(market_.requests().empty());
  EXPECT_TRUE(capture->contains("Using hardcoded spec override for 'PHP'"));

  // The caller owns a copy.
  spec["name"] = "changed";
  EXPECT_EQ(SKILL_OVERRIDES.at("PHP").at("name"), "php-webterminal-skill");
}

TEST_F(SpecGenerationTest, OnlyTheExactSkillNameIsAnOverride) {
  EXPECT_EQ(generate("php"), SPEC);
  EXPECT_EQ(model_.requests().size(), 1u);
}

TEST_F(SpecGenerationTest, WithoutATokenTheModelGetsTheBareRequestAndTheMarketplaceNothing) {
  std::size_t count = 0;
  for (const auto& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("FREELANCER_API_TOKEN", token);
    testing::ScopedCapture capture;
    EXPECT_EQ(generate("Rust"), SPEC);
    EXPECT_EQ(user_message(++count), "Generate a portfolio demo project for the skill: Rust");
    EXPECT_TRUE(market_.requests().empty());
    EXPECT_TRUE(capture->messages("portfolio-agent").empty());
  }
}

TEST_F(SpecGenerationTest, TheModelRequestCarriesTheFixedParameters) {
  generate("Go");
  const auto request = model_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/v1/messages");
  EXPECT_EQ(request.header("x-api-key"), "sk-test-key");
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  const auto body = request.json();
  EXPECT_EQ(body.at("model"), "claude-sonnet-4-20250514");
  EXPECT_EQ(body.at("max_tokens"), 2048);
  const auto system = body.at("system").get<std::string>();
  EXPECT_EQ(text::split_lines(system).size(), 16u);
  EXPECT_TRUE(system.starts_with("You are a portfolio project generator."));
  EXPECT_TRUE(system.ends_with("\n\nReturn ONLY valid JSON, nothing else."));
  EXPECT_NE(
      system.find(
          R"(- "name": short project name (kebab-case, MUST end with "-skill", e.g. "fastapi-todo-skill"))"),
      std::string::npos);
  EXPECT_EQ(body.at("messages").size(), 1u);
  EXPECT_EQ(body.at("messages").at(0).at("role"), "user");
}

TEST_F(SpecGenerationTest, TheMarketplaceRequestAndOneListingWithACutDescription) {
  ScopedEnv token("FREELANCER_API_TOKEN", "oauth-token");
  // 1200 characters, two bytes each: the cuts count characters.
  const std::string description = repeat("\u00e9", 700) + repeat("x", 500);
  market_response_ = HttpResponse::json(
      200, Json{{"result",
                 {{"projects",
                   Json::array({Json{{"title", "Need a \"CLI\"\ntool"}, {"description", description}}})}}}});

  generate("C++ & Rust");

  const auto requests = market_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/projects/0.1/projects/active/");
  EXPECT_EQ(requests[0].header("Freelancer-OAuth-V1"), "oauth-token");
  EXPECT_EQ(
      requests[0].params(),
      (fakes::Fields{
          {"query", "C++ & Rust"}, {"limit", "5"}, {"full_description", "true"}, {"job_details", "true"}}));
  const std::string expected =
      "Generate a portfolio demo project for the skill: C++ & Rust\n"
      "\n"
      "Here are real Freelancer.com projects that clients have posted for this skill:\n"
      "\n"
      "1. \"Need a \"CLI\"\ntool\"\n"
      "   Skills: N/A\n"
      "   Description: " +
      repeat("\u00e9", 500) +
      "\n"
      "\n" +
      kClosing;
  EXPECT_EQ(user_message(), expected);
}

TEST_F(SpecGenerationTest, TwoListingsAreNumberedAndSeparatedByOneEmptyLine) {
  ScopedEnv token("FREELANCER_API_TOKEN", "t");
  market_response_ = HttpResponse::json(
      200, Json{{"result",
                 {{"projects", Json::array({Json{{"title", "Shop"},
                                                 {"description", "Build a shop."},
                                                 {"jobs", Json::array({Json{{"id", 1}, {"name", "PHP"}},
                                                                       Json{{"name", "MySQL"}}})}},
                                            Json{{"jobs", Json::array({Json{{"id", 3}}, Json{{"name", "Go"}}})}}})}}}});
  generate("PHP7");
  const std::string expected =
      "Generate a portfolio demo project for the skill: PHP7\n"
      "\n"
      "Here are real Freelancer.com projects that clients have posted for this skill:\n"
      "\n"
      "1. \"Shop\"\n"
      "   Skills: PHP, MySQL\n"
      "   Description: Build a shop.\n"
      "\n"
      "2. \"\"\n"
      "   Skills: , Go\n"
      "   Description: \n"
      "\n" +
      kClosing;
  EXPECT_EQ(user_message(), expected);
}

TEST_F(SpecGenerationTest, ContextFetchKeepsEveryListingAndCutsDescriptionsTo1000Characters) {
  ScopedEnv token("FREELANCER_API_TOKEN", "t");
  Json projects = Json::array();
  for (int i = 0; i < 7; ++i)
    projects.push_back(Json{{"title", "T" + std::to_string(i)}, {"description", repeat("\u65e5", 1200)}});
  market_response_ = HttpResponse::json(200, Json{{"result", {{"projects", projects}}}});
  const auto listings = testing::run(io_, fetch_projects_for_context("Go", 3));
  ASSERT_EQ(listings.size(), 7u);
  EXPECT_EQ(listings[6].title, "T6");
  EXPECT_EQ(listings[0].description, repeat("\u65e5", 1000));
  EXPECT_EQ(market_.requests().at(0).params().at(1), (std::pair<std::string, std::string>{"limit", "3"}));
}

TEST_F(SpecGenerationTest, TheTokenIsReadAfreshOnEveryCall) {
  {
    ScopedEnv token("FREELANCER_API_TOKEN", "first");
    testing::run(io_, fetch_projects_for_context("Go"));
  }
  testing::run(io_, fetch_projects_for_context("Go"));
  {
    ScopedEnv token("FREELANCER_API_TOKEN", "second");
    testing::run(io_, fetch_projects_for_context("Go"));
  }
  const auto requests = market_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Freelancer-OAuth-V1"), "first");
  EXPECT_EQ(requests[1].header("Freelancer-OAuth-V1"), "second");
}

TEST_F(SpecGenerationTest, ANon200MarketplaceReplyIsSilentAndAnyOtherFailureIsAWarning) {
  ScopedEnv token("FREELANCER_API_TOKEN", "t");
  struct Case {
    std::string name;
    HttpResponse reply;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"401", HttpResponse::json(401, Json{{"status", "error"}}), false},
      {"500", HttpResponse::text(500, "oops"), false},
      {"200 not JSON", HttpResponse::text(200, "<html>"), true},
      {"200 wrong shape",
       HttpResponse::json(200, Json{{"result", {{"projects", Json::array({Json{{"title", 5}}})}}}}), true},
      {"200 projects not a list", HttpResponse::json(200, Json{{"result", {{"projects", "none"}}}}), true},
      {"200 without result", HttpResponse::json(200, Json{{"status", "success"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedCapture capture;
    net::io_context io;
    HttpServer market(io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return c.reply; });
    HttpServer model(
        io, [&](const HttpRequest&) -> net::awaitable<HttpResponse> { co_return model_reply(SPEC.dump()); });
    ScopedEnv root("QUORVANE_FREELANCER_API_ROOT", market.url() + "/api");
    anthropic::Client client("k", {.base_url = model.url(), .max_retries = 0});
    EXPECT_EQ(testing::run(io, generate_project_spec(client, "Go")), SPEC);
    EXPECT_EQ(model.requests().at(0).json().at("messages").at(0).at("content"),
              "Generate a portfolio demo project for the skill: Go");
    const auto messages = capture->messages("portfolio-agent");
    if (c.warned) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_TRUE(messages[0].starts_with("Freelancer API failed for 'Go': ")) << messages[0];
      EXPECT_EQ(capture->records().at(0).level, log::Level::warning);
    } else {
      EXPECT_TRUE(messages.empty()) << messages.front();
    }
  }
}

TEST_F(SpecGenerationTest, AMarketplaceThatCannotBeReachedIsAWarning) {
  ScopedEnv token("FREELANCER_API_TOKEN", "t");
  ScopedEnv root("QUORVANE_FREELANCER_API_ROOT", "http://127.0.0.1:1/api");
  testing::ScopedCapture capture;
  EXPECT_TRUE(testing::run(io_, fetch_projects_for_context("Go")).empty());
  const auto messages = capture->messages("portfolio-agent");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Freelancer API failed for 'Go': ")) << messages[0];
}

TEST_F(SpecGenerationTest, FencesAroundTheReplyAreRemoved) {
  const std::string object = R"({"name": "a-skill", "title": "A"})";
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"fenced with a json tag", "```json\n" + object + "\n```", true},
      {"fence without a closing line", "```json\n" + object, true},
      {"bare fence", "```\n" + object + "\n```", true},
      {"bare object with white space", "  \n\t" + object + " \n\n", true},
      {"fence, object and fence on one line", "```" + object + "```", false},
      {"prose before the object", "Here is your project: " + object, false},
      {"closing fence followed by text", "```json\n" + object + "\n```\nEnjoy!", false},
      {"cut short", "```json\n{\"name\": \"a-skill\", \"tit", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_response_ = model_reply(c.text);
    if (c.ok) {
      EXPECT_EQ(generate("Go"), json::parse(object));
    } else {
      EXPECT_THROW(generate("Go"), std::exception);
    }
  }
}

TEST_F(SpecGenerationTest, RepliesWithoutUsableTextAndModelErrorsRaise) {
  const std::vector<std::pair<std::string, HttpResponse>> cases = {
      {"no content", HttpResponse::json(200, Json{{"content", Json::array()}})},
      {"first block without text",
       HttpResponse::json(200, Json{{"content", Json::array({Json{{"type", "tool_use"}},
                                                             Json{{"type", "text"}, {"text", "{}"}}})}})},
      {"authentication error",
       HttpResponse::json(
           401, Json{{"type", "error"},
                     {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}})},
      {"overloaded", HttpResponse::text(529, "Overloaded")},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    model_response_ = reply;
    try {
      generate("Go");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("sk-test-key"), std::string::npos) << e.what();
    }
  }
}

// What the request cost reaches the caller, priced at the model's list prices, also when the reply's
// text is then refused.
TEST_F(SpecGenerationTest, TheRequestsCostIsReportedAlsoForAReplyThatFails) {
  Json reply = Json::parse(model_reply(SPEC.dump()).body);
  reply["usage"] = Json{{"input_tokens", 1000}, {"output_tokens", 500}};
  model_response_ = HttpResponse::json(200, reply);
  ModelUsage usage;
  EXPECT_EQ(testing::run(io_, generate_project_spec(client_, "Go", &usage)), SPEC);
  EXPECT_TRUE(usage.reported);
  EXPECT_EQ(usage.input_tokens, 1000);
  EXPECT_EQ(usage.output_tokens, 500);
  EXPECT_DOUBLE_EQ(*usage.cost_usd, 0.0105);

  reply["content"][0]["text"] = "not JSON";
  model_response_ = HttpResponse::json(200, reply);
  ModelUsage refused;
  EXPECT_THROW(testing::run(io_, generate_project_spec(client_, "Go", &refused)), std::runtime_error);
  EXPECT_DOUBLE_EQ(refused.cost_usd.value_or(0), 0.0105);

  ModelUsage overridden;
  testing::run(io_, generate_project_spec(client_, "PHP", &overridden));
  EXPECT_FALSE(overridden.reported);
}

// A reply whose text nests 30,000 arrays is as unusable as text that is not JSON, and says so.
TEST_F(SpecGenerationTest, ADeeplyNestedReplyIsNotValidJson) {
  const std::string deep = R"({"name": "x", "tech_stack": )" + std::string(30000, '[') + std::string(30000, ']') + "}";
  model_response_ =
      HttpResponse::json(200, Json{{"content", Json::array({Json{{"type", "text"}, {"text", deep}}})}});
  try {
    generate("Go");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("model reply is not valid JSON: ", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace quorvane::agent

// Runs the built quorvane-marketplace program against a loopback marketplace named through the
// environment, with the token and user id from the environment as in a deployment.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/http/http_server.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/process/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::freelancer {
namespace {

namespace net = boost::asio;
using fakes::HttpRequest;
using fakes::HttpResponse;

constexpr const char* TOKEN = "cmd-token-91e2";

const Json PROJECTS = Json::array({Json{{"id", 1}, {"title", "Scraper"}}, Json{{"id", 2}, {"title", "Bot"}}});
const Json BIDS = Json::array({Json{{"id", 808}, {"amount", 40}}});

// Chooses the answer by path alone; method, query and headers are left to the tests, which read
// them from the recorded requests. Project 12 is the only one with a path of its own, so a lookup
// of project 99 ends in the plain-text 404.
net::awaitable<HttpResponse> answer(const HttpRequest& request) {
  const auto envelope = [](const Json& result) {
    return HttpResponse::json(200, Json{{"status", "success"}, {"result", result}});
  };
  if (request.path == "/api/projects/0.1/projects/active/") co_return envelope(Json{{"projects", PROJECTS}});
  if (request.path == "/api/projects/0.1/projects/12/") co_return envelope(PROJECTS[0]);
  if (request.path == "/api/projects/0.1/bids/") co_return envelope(Json{{"bids", BIDS}});
  co_return HttpResponse::text(404, "Project not found");
}

class MarketplaceCommand : public ::testing::Test {
 protected:
  process::Result run(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVANE_MARKETPLACE_BIN);
    process::Options options;
    options.cwd = dir.path();  // no .env there
    // The root ends in /api, so a request for /projects/0.1/bids/ below it arrives as the
    // /api/projects/0.1/bids/ that answer() matches.
    options.env = {{"QUORVANE_FREELANCER_API_ROOT", server.url() + "/api"},
                   {"FREELANCER_API_TOKEN", TOKEN},
                   {"FREELANCER_USER_ID", "555"}};
    options.timeout = std::chrono::seconds(30);
    auto result = process::run(args, options);
    // Checked on every run, failing ones included, so each test also shows that neither stream
    // carries the token.
    EXPECT_EQ(result.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(result.err.find(TOKEN), std::string::npos);
    return result;
  }

  quorvane::testing::TempDir dir;
  // GoogleTest builds a new fixture for each TEST_F, so the request record starts empty in each
  // test but keeps growing over the runs within one.
  fakes::BackgroundHttpServer server{answer};
};

TEST_F(MarketplaceCommand, PrintsTheResultOfEachCommandAsJson) {
  struct Case {
    std::vector<std::string> args;
    Json printed;
    fakes::Fields params;
  };
  // The two searches differ in the optional count: 5 is sent as limit=5, while leaving it out
  // sends limit=20. my-bids takes no argument; its bidder 555 comes from FREELANCER_USER_ID.
  const std::vector<Case> cases = {
      {{"search", "web scraping", "5"}, PROJECTS,
       {{"query", "web scraping"}, {"limit", "5"}, {"full_description", "true"}, {"job_details", "true"},
        {"min_budget", "50"}, {"project_types[]", "fixed"}, {"sort_field", "time_submitted"}}},
      {{"search", "bots"}, PROJECTS,
       {{"query", "bots"}, {"limit", "20"}, {"full_description", "true"}, {"job_details", "true"},
        {"min_budget", "50"}, {"project_types[]", "fixed"}, {"sort_field", "time_submitted"}}},
      {{"project", "12"}, PROJECTS[0],
       {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}}},
      {{"bids", "12"}, BIDS, {{"projects[]", "12"}, {"limit", "100"}}},
      {{"my-bids"}, BIDS, {{"bidders[]", "555"}, {"limit", "100"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args.front());
    const auto result = run(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(json::parse(result.out), c.printed);
    const auto requests = server.requests();
    // The record spans the loop, so after the third case (i = 2) it must hold 3 requests: each
    // command sends exactly one. The assertion also guards the back() calls below.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests.back().params(), c.params);
    EXPECT_EQ(requests.back().header("Freelancer-OAuth-V1"), std::optional<std::string>(TOKEN));
  }
}

TEST_F(MarketplaceCommand, PrintsTheErrorTextAndFailsForAMarketplaceError) {
  const auto result = run({"project", "99"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The stand-in root is a test hook, announced first; the error is the last line.
  const std::string hook = "[WARNING] shared.freelancer_api: Test hooks are set, not for production use: "
                           "QUORVANE_FREELANCER_API_ROOT=" + server.url() + "/api\n";
  EXPECT_NE(result.err.find(hook), std::string::npos) << result.err;
  // Other text may precede the warning, but nothing may stand between it and the error or follow
  // the error.
  EXPECT_TRUE(result.err.ends_with(hook + "Freelancer API error 404: Project not found\n")) << result.err;
}

TEST_F(MarketplaceCommand, RejectsBadUsageWithoutARequest) {
  // Covers missing, surplus and non-numeric arguments and an unknown command; exit code 2 sets
  // these apart from the 1 of a marketplace error.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"search"}, {"search", "x", "many"}, {"project", "abc"}, {"project", "1", "2"}, {"bids"}, {"my-bids", "x"},
      {"delete", "1"}};
  for (const auto& args : cases) {
    // front() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(args.empty() ? "(none)" : args.front());
    const auto result = run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorvane::freelancer

// --check's gh lines with the real gh against the stack's GitHub API stand-in: each fault is named
// by its real cause.
#include <gtest/gtest.h>

#include <list>

#include "agent/ops/check_github.hpp"
#include "fakes/tls/test_ca.hpp"
#include "gh_world.hpp"
#include "support/ports.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using Verdict = CheckResult::Verdict;

// Gives the first line of that name, or nullptr. The pointer refers into the vector, so the vector
// must outlive it.
const CheckResult* line(const std::vector<CheckResult>& lines, const std::string& name) {
  for (const auto& l : lines)
    if (l.name == name) return &l;
  return nullptr;
}

// Each case changes the healthy world by at most one variable, runs the whole check, and compares
// the lines it looks up by name.
TEST(RealGhCheck, EachFaultIsNamedByItsCause) {
  testing::GhWorld world;
  testing::TempDir other{"quorvane-other-ca"};
  const fakes::TestCa stranger("Some Other CA");
  const auto stranger_file = stranger.write_cert(other.path());
  const std::string closed_host = "127.0.0.1:" + std::to_string(testing::closed_port());

  struct Case {
    std::string name;
    // Variables laid over those the world has set; an empty list leaves the working setup as it
    // is.
    std::vector<std::pair<std::string, std::optional<std::string>>> change;
    Verdict gh;
    std::string says;        // in the gh line
    std::string token_line;  // in the "gh token" line; empty: no such line
  };
  const std::vector<Case> cases = {
      {"good token", {}, Verdict::ok, "Logged in to " + world.host() + " as quorvane-bot", ""},
      {"wrong token", {{"GH_ENTERPRISE_TOKEN", "ghs_wrong"}}, Verdict::fail, "HTTP 401 Bad credentials: the token is refused", ""},
      {"server down", {{"GH_HOST", closed_host}}, Verdict::fail, "unreachable: ", ""},
      {"bad certificate", {{"SSL_CERT_FILE", stranger_file.string()}}, Verdict::fail, "certificate not trusted: ", ""},
      {"stray GITHUB_TOKEN", {{"GITHUB_TOKEN", "ghp_stray"}}, Verdict::ok, "Logged in to ",
       "GITHUB_TOKEN is set in the agent's environment, but gh publishes to " + world.host()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one case's variables are gone before the next begins. A
    // list builds each entry in place and never moves it.
    std::list<testing::ScopedEnv> env;
    for (const auto& [k, v] : c.change) env.emplace_back(k, v);
    const auto lines = check_github("quorvane-systems");
    const auto* gh = line(lines, "gh");
    // Stops the test here, as the checks below dereference the pointer.
    ASSERT_NE(gh, nullptr);
    EXPECT_EQ(gh->verdict, c.gh) << gh->detail;
    EXPECT_NE(gh->detail.find(c.says), std::string::npos) << gh->detail;
    // A failed line must also tell the user what to do about it.
    if (c.gh == Verdict::fail) {
      EXPECT_FALSE(gh->fix.empty());
    }
    const auto* token = line(lines, "gh token");
    // Absence is checked too: a "gh token" line without a stray variable would be a false warning.
    if (c.token_line.empty()) {
      EXPECT_EQ(token, nullptr);
    } else {
      ASSERT_NE(token, nullptr);
      EXPECT_EQ(token->verdict, Verdict::warn);
      EXPECT_NE(token->detail.find(c.token_line), std::string::npos) << token->detail;
    }
    // No secret in what --check prints.
    for (const auto& l : lines) {
      // Checked for every line in every case, so a token echoed in an error text is caught as well
      // as one in a login line.
      EXPECT_EQ(l.detail.find(world.token()), std::string::npos);
      EXPECT_EQ(l.detail.find("ghp_stray"), std::string::npos);
    }
    // The owner and protocol lines are required only where gh could log in; failed cases leave
    // them unchecked.
    if (c.gh == Verdict::ok) {
      const auto* owner = line(lines, "gh owner");
      ASSERT_NE(owner, nullptr);
      EXPECT_EQ(owner->verdict, Verdict::ok) << owner->detail;
      const auto* protocol = line(lines, "gh protocol");
      ASSERT_NE(protocol, nullptr);
      EXPECT_EQ(protocol->verdict, Verdict::warn) << protocol->detail;  // gh's default, https
    }
  }
}

// What gh api printed, read as a cause: a 403 names when to try again.
TEST(RealGhCheck, ForbiddenSaysWhenToTryAgain) {
  // The arguments are the exit status, the printed response (headers, blank line, JSON body) and
  // the error output. The cause joins the status code, the body's message and the Retry-After
  // seconds; the error output's own text does not appear in it.
  EXPECT_EQ(gh_failure_cause(1,
                             "HTTP/2.0 403 Forbidden\r\nRetry-After: 60\r\n\r\n{\"message\":\"You have exceeded a "
                             "secondary rate limit\"}",
                             "gh: HTTP 403"),
            "HTTP 403 You have exceeded a secondary rate limit; retry after 60 seconds");
  // Without Retry-After, the reset header gives the time. It counts Unix seconds: 1798000000 is
  // 04:26:40 UTC on 2026-12-23, and the seconds are dropped.
  EXPECT_EQ(gh_failure_cause(1,
                             "HTTP/2.0 403 Forbidden\r\nX-Ratelimit-Remaining: 0\r\nX-Ratelimit-Reset: 1798000000\r\n\r\n"
                             "{\"message\":\"API rate limit exceeded\"}",
                             ""),
            "HTTP 403 API rate limit exceeded; the rate limit resets at 2026-12-23 04:26 UTC");
}

}  // namespace
}  // namespace quorvane::agent

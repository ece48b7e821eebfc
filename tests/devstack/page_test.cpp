// The status page in headless Chromium: the DOM after the page's first poll shows the records, and a
// screenshot is kept in the build directory (devstack_page.png).
#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/backend/portfolio_api.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "stack_thread.hpp"
#include "support/run.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::devstack {
namespace {

namespace net = boost::asio;
using quorvane::testing::run;

// Runs a command and returns its standard output; the command is built from paths and URLs the test
// made itself.
std::string capture(const std::string& command, int& status) {
  auto result = quorvane::testing::run_shell(command);
  status = result.status;
  // Returning a member of a local does not move by itself, so without the move the whole output
  // would be copied.
  return std::move(result.output);
}

// Runs the browser once to its end and returns its standard output. Profile and URL are put in
// single quotes here, but the action goes in as it is, so a caller must quote any path inside it.
// Standard error is dropped to keep browser messages out of a dumped DOM.
std::string chromium(const std::string& profile, const std::string& action, const std::string& url, int& status) {
  return capture("chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                 "--disable-background-networking --disable-component-update --disable-sync "
                 "--virtual-time-budget=8000 --window-size=1280,1000 --user-data-dir='" +
                     profile + "' " + action + " '" + url + "' 2>/dev/null",
                 status);
}

// Fills the stack through the projects API and an agent link, then opens its page twice, once for
// the DOM and once for the screenshot. The browser calls block this thread; the stack goes on
// answering from its own.
TEST(DevstackPage, ShowsLinkRecordsAndRepositoryAddressesInChromium) {
  testing::StackThread stack;
  net::io_context io;
  // The stack was started with these same default options, so its key matches.
  const std::string key = testing::test_options().agent_key;
  agent::PortfolioAPI api(stack.url(), key);
  const std::string built_id = run(io, api.create(Json{{"name", "python-starter-skill"}, {"title", "Python"},
                                                       {"skill", "Python"}, {"status", "building"}}))["id"];
  run(io, api.update(built_id, Json{{"status", "built"},
                                    {"github_url", "git@github.com:quorvane-systems/python-starter-skill.git"}}));
  const std::string failed_id = run(io, api.create(Json{{"name", "go-starter-skill"}, {"title", "Go"},
                                                        {"skill", "Go"}, {"status", "building"}}))["id"];
  run(io, api.update(failed_id, Json{{"status", "failed"}, {"error_message", "tests failed"}}));
  // The tags show whether the page escapes log text: they must come back as &lt;b&gt;, not as an
  // element.
  run(io, api.post_log(built_id, "Published to GitHub: <b>not markup</b>"));

  // A link that stays open while the browser looks.
  link::AgentWSClient client("portfolio-agent", "portfolio-agent-pagetest", stack.link_url(), key);
  run(io, [&]() -> net::awaitable<void> {
    co_await client.start();
    net::steady_timer timer(co_await net::this_coro::executor);
    // Waits at most 200 * 25 ms = 5 s. Running out is no failure here; the search for
    // ">connected<" below reports it.
    for (int i = 0; i < 200 && !client.connected(); ++i) {
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(net::use_awaitable);
    }
    const std::string status = "busy";
    const std::string task = "portfolio_build";
    const Json detail{{"skill", "Go"}};
    co_await client.send_status(status, task, detail);
    const std::string level = "warning";
    const std::string line = "Project dir not found for instruction: x";
    co_await client.send_log(level, line);
    // The browser must not start before the stack holds the log line. The returned state is
    // ignored, so a time-out shows up as missing text in the DOM.
    std::function<bool(const Json&)> logged = [](const Json& s) { return s["link"]["log"].size() == 1; };
    co_await testing::wait_for_state_async(stack.url(), logged);
  }());

  quorvane::testing::TempDir profile("quorvane-chromium");
  int status = 0;
  const std::string dom = chromium(profile.path().string(), "--dump-dom", stack.url() + "/", status);
  ASSERT_EQ(status, 0) << dom;

  // The angle brackets in ">connected<" make it an element's whole text, so "disconnected" does
  // not match.
  for (const std::string expected :
       {"python-starter-skill", "go-starter-skill", "git@github.com:quorvane-systems/python-starter-skill.git",
        "<td class=\"built\">built</td>", "<td class=\"failed\">failed</td>", ">connected<",
        "portfolio-agent-pagetest", "status busy (portfolio_build)", "Project dir not found for instruction: x",
        "Published to GitHub: &lt;b&gt;not markup&lt;/b&gt;"}) {
    EXPECT_NE(dom.find(expected), std::string::npos) << "missing: " << expected;
  }

  const std::filesystem::path shot = std::filesystem::path(QUORVANE_TEST_ARTIFACTS) / "devstack_page.png";
  // A picture left by an earlier run would satisfy the existence check.
  std::filesystem::remove(shot);
  chromium(profile.path().string(), "--screenshot='" + shot.string() + "'", stack.url() + "/", status);
  EXPECT_EQ(status, 0);
  // Stops the test here because file_size throws when there is no file.
  ASSERT_TRUE(std::filesystem::exists(shot));
  EXPECT_GT(std::filesystem::file_size(shot), 10000u) << "a rendered page, not an empty image";

  // The link closes only after both page loads, since the page has to show it as connected.
  run(io, client.stop());
}

}  // namespace
}  // namespace quorvane::devstack

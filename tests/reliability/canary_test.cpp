// Canary secrets: every credential is a distinctive value, the real agent goes through a build, an
// instruction, a failed build, a link reconnect and an error event, and then every byte that left the
// process is searched for each canary. Credentials may reach their own peer only in the header or
// query made for them; they may never appear in anything that gets shown, stored or published.
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "e2e/agent_harness.hpp"
#include "fakes/http/http_server.hpp"
#include "fakes/ws/ws_server.hpp"
#include "quorvane/json/json.hpp"
#include "support/shell.hpp"
#include "telemetry/fake_sentry.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;

struct Canary {
  const char* what;
  std::string value;
};

const std::array<Canary, 5> kCanaries{{
    {"model key", "cnry-model-5d1e8b7a9c2f"},
    {"agent key", "cnry-agent-3f6a2e1d7b4c"},
    {"marketplace token", "cnry-market-8b4c1a9e2f6d"},
    {"Sentry key", "cnrysentry6e2d9f4a1c7b"},
    {"database password", "cnry-dbpass-1a7f3e9d5b8e"},
}};

// The output of a command, standard error included.
std::string run_capture(const std::string& command) { return quorvane::testing::run_shell(command + " 2>&1").output; }

// Single-quoted for the shell (none of the values here holds a quote).
std::string sq(const std::string& s) { return "'" + s + "'"; }

// The projects backend with one pending instruction for a project that exists locally.
class Backend {
 public:
  Backend() {
    server_ = std::make_unique<fakes::BackgroundHttpServer>(
        [this](const fakes::HttpRequest& r) -> net::awaitable<fakes::HttpResponse> {
          std::lock_guard lock(mutex_);
          const std::string path = r.path.rfind("/api/v1", 0) == 0 ? r.path.substr(7) : r.path;
          if (path == "/heartbeat") co_return fakes::HttpResponse::json(200, {{"ok", true}});
          if (path == "/portfolio/pending-instructions") {
            Json list = Json::array();
            if (!instruction_given_) {
              instruction_given_ = true;
              list.push_back({{"id", "p-legacy"}, {"name", "legacy-skill"}, {"instruction", "Add a change log"}});
            }
            co_return fakes::HttpResponse::json(200, list);
          }
          if (path == "/portfolio/lookup") co_return fakes::HttpResponse::json(404, {{"detail", "not found"}});
          if (r.method == "POST" && path == "/portfolio") {
            Json record = r.json();
            record["id"] = "p-" + std::to_string(next_id_++);
            co_return fakes::HttpResponse::json(201, record);
          }
          co_return fakes::HttpResponse::json(200, {{"ok", true}});
        });
  }
  std::string url() const { return server_->url(); }
  std::vector<fakes::HttpRequest> requests() const { return server_->requests(); }

 private:
  std::mutex mutex_;
  bool instruction_given_ = false;
  int next_id_ = 1;
  std::unique_ptr<fakes::BackgroundHttpServer> server_;
};

TEST(CanaryTest, NoCredentialLeavesTheProcessAnywhereItCouldBeSeen) {
  Backend backend;
  FakeModel model;
  FakeSentry sentry;
  fakes::WsServerThread link;
  // The marketplace, asked for inspiration listings with the token.
  fakes::BackgroundHttpServer marketplace([](const fakes::HttpRequest&) -> net::awaitable<fakes::HttpResponse> {
    co_return fakes::HttpResponse::json(
        200, {{"status", "success"}, {"result", {{"projects", Json::array({{{"title", "Shop"}, {"description", "A web shop"}}})}}}});
  });
  AgentInstall agent;

  // A published project with a local working copy, for the instruction.
  const auto remote = agent.remotes() / "quorvane-systems" / "legacy-skill.git";
  const auto work = agent.projects_dir() / "legacy-skill";
  fs::create_directories(work);
  const std::string git = "git -c user.name=T -c user.email=t@quorvane.invalid ";
  ASSERT_EQ(std::system((git + "init -q --bare " + sq(remote.string())).c_str()), 0);
  ASSERT_EQ(std::system((git + "-C " + sq(work.string()) + " init -q && echo hi > " + sq((work / "README.md").string()) + " && " +
                         git + "-C " + sq(work.string()) + " add -A && " + git + "-C " + sq(work.string()) +
                         " commit -q -m start && " + git + "-C " + sq(work.string()) + " remote add origin " +
                         sq(remote.string()) + " && " + git + "-C " + sq(work.string()) + " push -q -u origin HEAD")
                            .c_str()),
            0);

  agent.write_skills({"Go", "Rust"});
  agent.env["PROJECTS_API_URL"] = backend.url();
  agent.env["ANTHROPIC_BASE_URL"] = model.url();
  agent.env["WS_URL"] = link->base_url();
  agent.env["SENTRY_DSN"] = sentry.dsn(kCanaries[3].value);
  agent.env["ANTHROPIC_API_KEY"] = kCanaries[0].value;
  agent.env["AGENT_API_KEY"] = kCanaries[1].value;
  agent.env["FREELANCER_API_TOKEN"] = kCanaries[2].value;
  agent.env["QUORVANE_FREELANCER_API_ROOT"] = marketplace.url();
  agent.env["DATABASE_URL"] = "postgresql://quorvane:" + kCanaries[4].value + "@127.0.0.1:9/quorvane";
  // Go builds; Rust gets a reply that is no spec, so it fails with an error event.
  model.answer_with([](const std::string& skill) -> std::string {
    if (skill == "Rust") return "I cannot help with that.";
    return R"({"name": "go-demo", "title": "Go Demo", "description": "d", "tech_stack": ["Go"], "build_prompt": "Build it"})";
  });

  agent.start();
  // A link reconnect: drop the first connection once it is up.
  ASSERT_TRUE(link->wait_until_blocking([&] { return link->connections() >= 1; }, 30s)) << agent.output();
  link->drop();
  ASSERT_TRUE(link->wait_until_blocking([&] { return link->connections() >= 2; }, 30s)) << agent.output();
  ASSERT_TRUE(agent.wait_for_output("All skills have been built!", 60s)) << agent.output();
  ASSERT_TRUE(sentry.wait_for_requests(1, 10s));
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish();
  EXPECT_EQ(result.exit_status, 0) << result.output;

  // The run went through every stage that handles a credential.
  const Json state = agent.state();
  EXPECT_EQ(json::dump_compact(state["completed"]), R"(["Go"])");
  EXPECT_EQ(json::dump_compact(state["failed"]), R"(["Rust"])");
  EXPECT_NE(result.output.find("Instruction completed for legacy-skill"), std::string::npos) << result.output;
  EXPECT_FALSE(sentry.items("event").empty()) << "no error event was sent";
  EXPECT_GE(marketplace.requests().size(), 1u) << "the marketplace token was never used";

  // Everything that left the process, by where it went.
  std::vector<std::pair<std::string, std::string>> sinks;
  sinks.emplace_back("console output", result.output);
  for (const auto& frame : link->texts()) sinks.emplace_back("link frame", frame);
  for (const auto& r : backend.requests()) sinks.emplace_back("backend request " + r.method + " " + r.path, r.target + "\n" + r.body);
  for (const auto& r : marketplace.requests()) sinks.emplace_back("marketplace request", r.body);
  for (const auto& e : sentry.envelopes()) sinks.emplace_back("telemetry envelope " + e.target, e.target + "\n" + e.body);
  for (const auto& dir : {remote, agent.remotes() / "quorvane-systems" / "go-demo-skill.git"}) {
    ASSERT_TRUE(fs::exists(dir)) << dir;
    sinks.emplace_back("published repository " + dir.filename().string(),
                       run_capture("git -C " + sq(dir.string()) + " cat-file --batch-all-objects --batch") +
                           run_capture("git -C " + sq(dir.string()) + " log --all -p --format=fuller"));
  }
  sinks.emplace_back("state.json", read_file(agent.state_file()));

  // The settings command, as an operator would run it with the same environment.
  std::string env;
  for (const auto& [k, v] : agent.env)
    if (v) env += k + "=" + sq(*v) + " ";
  for (const char* mode : {"", " --json"})
    sinks.emplace_back(std::string("quorvane-settings") + mode,
                       run_capture("cd " + sq(agent.root().string()) + " && env -i " + env + QUORVANE_SETTINGS_BINARY + mode));

  std::size_t bytes = 0;
  for (const auto& [where, content] : sinks) {
    bytes += content.size();
    for (const auto& canary : kCanaries)
      EXPECT_EQ(content.find(canary.value), std::string::npos) << "the " << canary.what << " leaked into " << where;
  }
  std::printf("canary search: %zu sinks, %zu bytes, 5 canaries\n", sinks.size(), bytes);
}

}  // namespace
}  // namespace quorvane::testing

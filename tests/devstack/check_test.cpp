// portfolio-agent --check against the stand-in stack: every check passes and nothing changes, on disk
// or in the stack; a wrong or empty agent key, a malformed address, a model key the Messages API
// refuses, a server that is no Messages API, a missing gh, a gh that is not signed in and an unreachable
// link each fail their own line, with exit status 1, well within the check's 30 s bound.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes/tools/fake_tools.hpp"
#include "stack_thread.hpp"
#include "support/ports.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::devstack {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

// Every file under `root` with its content, to show that a check changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? quorvane::testing::read_file(entry.path()) : "<dir>";
  }
  return files;
}

using quorvane::testing::closed_port;

// A loopback port that accepts connections (the kernel completes them) but never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AgentCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "agent");
    fs::copy_file(QUORVANE_AGENT_BINARY, root / "agent" / "portfolio-agent");
    // A root agent's builds run as an unprivileged user, which must pass through to the agent's directory.
    fs::permissions(root.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    // And to the coding tool, which --check runs as a build does.
    fs::permissions(tools.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    quorvane::testing::write_file(root / "skill.md", "# Skills\n1. Go\n2. Rust\n");
    quorvane::testing::write_file(root / "agent" / "state.json",
                                  R"({"completed": ["Go"], "failed": [], "in_progress": null})");
    const std::string host = stack.url().substr(std::string("http://").size());
    env = {{"PATH", tools.path().string()},
           {"HOME", root.path().string()},
           {"GIT_CONFIG_GLOBAL", "/dev/null"},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"GIT_AUTHOR_NAME", "Quorvane Test"},
           {"GIT_AUTHOR_EMAIL", "test@quorvane.invalid"},
           {"ANTHROPIC_API_KEY", testing::test_options().model_key},
           {"ANTHROPIC_BASE_URL", stack.url()},
           {"PROJECTS_API_URL", stack.url()},
           {"AGENT_API_KEY", testing::test_options().agent_key},
           {"WS_URL", stack.link_url()},
           {"SENTRY_DSN", "http://" + testing::test_options().sentry_key + "@" + host + "/1"},
           {"FREELANCER_API_TOKEN", testing::test_options().marketplace_token},
           {"QUORVANE_FREELANCER_API_ROOT", stack.marketplace_url()},
           {"FAKE_CLAUDE_STDOUT", "2.0.0 (Claude Code)"},
           {"FAKE_GH_STDOUT", "Logged in to github.com account quorvane-bot"}};
    for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
      if (const char* v = std::getenv(inherited)) env[inherited] = v;
  }

  Outcome check(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<std::string> argv{(root / "agent" / "portfolio-agent").string(), "--check"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto run = quorvane::testing::run_program(argv, {.env = entries, .cwd = root / "agent", .merge_err = true});
    return {run.status, run.out, run.took};
  }

  // The line of check `name`, "" when there is none.
  static std::string line_of(const std::string& output, const std::string& name) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
      if (line.find("  " + name + ": ") != std::string::npos) return line;
    return {};
  }

  testing::StackThread stack;
  quorvane::testing::TempDir root{"quorvane-check"};
  quorvane::testing::ToolBin tools{"claude", "gh", "git"};
  std::map<std::string, std::string> env;
};

TEST_F(AgentCheck, PassesAgainstTheStackAndChangesNothing) {
  boost::asio::io_context io;
  const auto before = snapshot(root.path());
  const Json stack_before = testing::state(io, stack.url());

  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_LT(outcome.took, 30s);
  for (const char* name : {"settings", "skill.md", "state.json", "projects/", "disk", "claude", "gh", "git",
                           "sandbox", "network", "gate", "projects backend", "Messages API", "agent link", "telemetry",
                           "marketplace"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(line_of(outcome.output, name).starts_with("ok  ")) << outcome.output;
  }
  EXPECT_NE(line_of(outcome.output, "skill.md").find("2 skills"), std::string::npos);
  EXPECT_NE(line_of(outcome.output, "state.json").find("1 completed, 0 failed"), std::string::npos);
  EXPECT_NE(outcome.output.find("ANTHROPIC_API_KEY=********"), std::string::npos) << outcome.output;
  // One line per setting, each key named once, whatever its case.
  const std::vector<std::string> settings_lines{
      "ANTHROPIC_API_KEY=******** (environment)", "ANTHROPIC_BASE_URL=" + stack.url() + " (environment)",
      "PROJECTS_API_URL=" + stack.url() + " (environment)", "AGENT_API_KEY=******** (environment)",
      "SENTRY_DSN=", "FREELANCER_API_TOKEN=******** (environment)",
      "QUORVANE_FREELANCER_API_ROOT=" + stack.marketplace_url() + " (environment)", "QUORVANE_TIME_SCALE=1 (default)",
      "ws_url=" + stack.link_url() + " (environment)"};
  std::vector<std::string> settings;
  std::istringstream output(outcome.output);
  for (std::string line; std::getline(output, line);)
    if (line.find("  settings: ") != std::string::npos) settings.push_back(line);
  ASSERT_EQ(settings.size(), settings_lines.size()) << outcome.output;
  for (std::size_t i = 0; i < settings.size(); ++i)
    EXPECT_TRUE(settings[i].starts_with("ok    settings: " + settings_lines[i])) << settings[i];
  for (const char* key : {"anthropic_api_key", "agent_api_key", "sentry_dsn", "ws_url"}) {
    const auto named = std::count_if(settings.begin(), settings.end(), [&](std::string line) {
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return line.find(key) != std::string::npos;
    });
    EXPECT_EQ(named, 1) << key << "\n" << outcome.output;
  }
  EXPECT_EQ(outcome.output.find(testing::test_options().agent_key), std::string::npos) << "a key is shown";
  EXPECT_EQ(outcome.output.find(testing::test_options().model_key), std::string::npos) << "a key is shown";
  EXPECT_EQ(outcome.output.find(testing::test_options().sentry_key), std::string::npos) << "a key is shown";

  EXPECT_EQ(snapshot(root.path()), before);
  const Json stack_after = testing::state(io, stack.url());
  EXPECT_EQ(stack_after["projects"], stack_before["projects"]);
  EXPECT_EQ(stack_after["development_log"], stack_before["development_log"]);
  EXPECT_EQ(stack_after["counts"]["model_requests"], stack_before["counts"]["model_requests"]);
  EXPECT_EQ(stack_after["heartbeats"], stack_before["heartbeats"]);
  EXPECT_EQ(stack_after["link"]["statuses"], Json::array()) << "no status message on the link";

  const Outcome json = check({"--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  const Json report = Json::parse(json.output);
  EXPECT_EQ(report["passed"], true);
  // The build network, gh owner and gh protocol besides the named lines: the stand-in gh answers neither, so both warn.
  // As root, also the user its builds run as.
  const std::size_t root_lines = ::geteuid() == 0 ? 1 : 0;
  EXPECT_EQ(report["checks"].size(), 19u + root_lines + settings_lines.size());
  // The stand-in says it is the newest tested version, but never asks an API: its contract run only warns.
  EXPECT_TRUE(line_of(outcome.output, "claude version").starts_with("ok  ")) << outcome.output;
  EXPECT_NE(line_of(outcome.output, "claude contract").find("warn  claude contract: a reply's tokens read as 0 input"),
            std::string::npos) << outcome.output;
  if (root_lines) {
    EXPECT_TRUE(line_of(outcome.output, "build user").starts_with("ok  ")) << outcome.output;
    EXPECT_NE(line_of(outcome.output, "build user").find("builds run as quorvane-build (uid "), std::string::npos)
        << outcome.output;
  }
  EXPECT_NE(line_of(outcome.output, "gate").find("publish_gate=tests, 2 repair rounds, daily budget none, per-build budget none"),
            std::string::npos) << outcome.output;
  EXPECT_NE(line_of(outcome.output, "sandbox").find("bwrap ("), std::string::npos) << outcome.output;
  EXPECT_NE(line_of(outcome.output, "network").find("own namespace, egress open, model via the agent"), std::string::npos)
      << outcome.output;

  // Without the sandbox a build can still run as a user, so the check passes with a warning; the coding
  // CLI refuses every run as root without one.
  env["BUILD_SANDBOX"] = "off";
  const Outcome off = check();
  if (::geteuid() == 0) {
    EXPECT_EQ(off.status, 1) << off.output;
    EXPECT_TRUE(line_of(off.output, "sandbox").starts_with("FAIL")) << off.output;
    EXPECT_NE(line_of(off.output, "sandbox").find("the agent runs as root: the coding CLI refuses every run"),
              std::string::npos) << off.output;
  } else {
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_TRUE(line_of(off.output, "sandbox").starts_with("warn")) << off.output;
  }
}

// A key the agent reads from the environment only, written only in .env: its one line shows the .env
// value masked and warns with what to do; the check still passes.
TEST_F(AgentCheck, AKeyOnlyInDotenvIsNamedOnceWithAWarning) {
  const std::string dsn = env.at("SENTRY_DSN");
  env.erase("SENTRY_DSN");
  quorvane::testing::write_file(root / "agent" / ".env", "sentry_dsn=" + dsn + "\n");
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  const std::string masked = "sentry_dsn=http://********@" + stack.url().substr(std::string("http://").size()) + "/1";
  EXPECT_NE(outcome.output.find("warn  settings: SENTRY_DSN unset, " + masked + " (.env)\n"
                                "      -> SENTRY_DSN only in .env, which the agent does not read for it: put it in the "
                                "environment file\n"),
            std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find(testing::test_options().sentry_key), std::string::npos) << "a key is shown";
  EXPECT_TRUE(line_of(outcome.output, "telemetry").starts_with("ok  ")) << outcome.output;
}

TEST_F(AgentCheck, EachFaultFailsItsOwnLine) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> change;
    bool without_gh;
    std::string failing;
    std::string says;
  };
  const std::string dead_link = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws/agent";
  const SilentPeer silent;
  const std::string silent_root = "http://127.0.0.1:" + std::to_string(silent.port());
  const std::vector<Case> cases{
      {"wrong agent key", {{"AGENT_API_KEY", "wrong-key"}}, false, "projects backend", "refused the agent key (HTTP 401)"},
      {"gh not signed in",
       {{"FAKE_GH_EXIT", "1"}, {"FAKE_GH_STDERR", "You are not logged into any GitHub hosts."}},
       false, "gh", "not logged into"},
      {"missing gh", {}, true, "gh", "not found on PATH"},
      {"unreachable link", {{"WS_URL", dead_link}}, false, "agent link", ""},
      {"silent backend and link",
       {{"PROJECTS_API_URL", silent_root}, {"WS_URL", "ws://127.0.0.1:" + std::to_string(silent.port()) + "/ws/agent"}},
       false, "projects backend", "unreachable"},
      {"no model key", {{"ANTHROPIC_API_KEY", std::nullopt}}, false, "settings", "ANTHROPIC_API_KEY is not set"},
      {"empty agent key", {{"AGENT_API_KEY", ""}}, false, "settings", "AGENT_API_KEY is empty"},
      {"a key with a line break", {{"AGENT_API_KEY", testing::test_options().agent_key + "\r"}}, false, "settings",
       "AGENT_API_KEY holds a blank or a control character"},
      {"backend address with a path", {{"PROJECTS_API_URL", stack.url() + "/api/v1"}}, false, "settings",
       "is not an address of the form https://HOST[:PORT] (no path)"},
      {"link address not a WebSocket", {{"WS_URL", stack.url() + "/ws/agent"}}, false, "settings",
       "is not an address of the form wss://HOST[:PORT]/PATH"},
      // The key is proven by a request that costs nothing; an answer alone proves nothing.
      {"wrong model key", {{"ANTHROPIC_API_KEY", "sk-ant-wrong"}}, false, "Messages API", "refused the model key (HTTP 401)"},
      {"no Messages API there", {{"ANTHROPIC_BASE_URL", stack.url() + "/elsewhere"}}, false, "Messages API",
       "is no Messages API that counts tokens (HTTP 404"},
      {"unreadable budget", {{"DAILY_BUDGET_USD", "ten"}}, false, "gate",
       "daily_budget_usd must be an amount of dollars, not 'ten': using $0"},
      // The CLI refuses --max-budget-usd 0: no run could start.
      {"per-run budget of 0", {{"BUILD_BUDGET_USD", "0"}}, false, "gate",
       "per-run budget is $0.00 (build_budget_usd): no coding run starts"},
      // Builds fail closed: the sandbox's probe cannot open the build's way out either.
      {"unknown egress", {{"BUILD_EGRESS", "everywhere"}}, false, "network",
       "build_egress must be open, allow or none, not 'everywhere'"},
  };
  quorvane::testing::ToolBin without_gh{"claude", "git"};
  const auto before = snapshot(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = env;
    for (const auto& [k, v] : c.change) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    if (c.without_gh) env["PATH"] = without_gh.path().string();
    const Outcome outcome = check();
    env = saved;
    EXPECT_EQ(outcome.status, 1) << outcome.output;
    EXPECT_LT(outcome.took, 30s);
    // The fault's own line (a check such as settings has several).
    std::string line = line_of(outcome.output, c.failing);
    for (std::istringstream lines(outcome.output); std::getline(lines, line);)
      if (line.find("  " + c.failing + ": ") != std::string::npos && line.find(c.says) != std::string::npos) break;
    EXPECT_TRUE(line.starts_with("FAIL")) << outcome.output;
    EXPECT_NE(line.find(c.says), std::string::npos) << outcome.output;
    // The line after a failure says what to do.
    EXPECT_NE(outcome.output.find(line + "\n      -> "), std::string::npos) << outcome.output;
    // The other tool checks still pass.
    EXPECT_TRUE(line_of(outcome.output, "claude").starts_with("ok  ")) << outcome.output;
  }
  EXPECT_EQ(snapshot(root.path()), before);
}

}  // namespace
}  // namespace quorvane::devstack

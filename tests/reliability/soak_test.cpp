// Fault soak: the real agent builds skill after skill (QUORVANE_SOAK_ATTEMPTS, 20 by default; 200 and
// more from scripts/soak) while every peer misbehaves on a schedule: the backend answers 500 or
// garbage and drops connections, the link server drops the connection and sends garbage, deep JSON
// and 10 MB frames, telemetry never answers, the model answers junk, gh and git find no remote or hang
// until their time-out, and claude floods its output. The agent must never die, must record every skill as completed or
// failed, must not grow in memory or descriptors, and must stop within its bound when asked.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "e2e/agent_harness.hpp"
#include "fakes/http/http_server.hpp"
#include "fakes/ws/ws_server.hpp"
#include "quorvane/json/json.hpp"
#include "telemetry/fake_sentry.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = boost::asio;

int attempts_wanted() {
  const char* v = std::getenv("QUORVANE_SOAK_ATTEMPTS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20;
}

// Resident memory in KiB and open descriptors of a process.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
long count_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// The link and the backend pool open and close connections all the time: the most seen over a second.
long open_fds(pid_t pid) {
  long most = 0;
  for (int i = 0; i < 10; ++i) {
    most = std::max(most, count_fds(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return most;
}

std::size_t recorded(const AgentInstall& agent) {
  try {
    const Json state = agent.state();
    return state["completed"].size() + state["failed"].size();
  } catch (const std::exception&) {
    return 0;  // between the rename and the read, or not written yet
  }
}

TEST(SoakTest, AgentSurvivesMisbehavingPeersWithoutGrowing) {
  const int attempts = attempts_wanted();
  // ASan keeps freed memory in quarantine; without it, resident memory shows real growth only.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);

  std::atomic<int> backend_calls{0};
  fakes::BackgroundHttpServer backend([&](const fakes::HttpRequest& r) -> net::awaitable<fakes::HttpResponse> {
    const int n = ++backend_calls;
    if (n % 7 == 0) co_return fakes::HttpResponse::json(500, {{"detail", "internal error"}});
    if (n % 11 == 0) {
      fakes::HttpResponse garbage;
      garbage.raw = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"cut";
      garbage.close_after = true;
      co_return garbage;
    }
    if (r.path.ends_with("/pending-instructions")) co_return fakes::HttpResponse::json(200, Json::array());
    if (r.path.ends_with("/lookup")) co_return fakes::HttpResponse::json(404, {{"detail", "not found"}});
    if (r.method == "POST" && r.path.ends_with("/portfolio"))
      co_return fakes::HttpResponse::json(201, {{"id", "p-" + std::to_string(n)}});
    co_return fakes::HttpResponse::json(200, {{"ok", true}});
  });
  FakeModel model;
  model.answer_with([](const std::string& skill) -> std::string {
    const int i = std::atoi(skill.c_str() + 1);
    if (i % 6 == 1) return "Sorry, no JSON today.";
    if (i % 6 == 4) return "```json\n{\"name\": 5, \"title\": []}\n```";
    return R"({"name": ")" + skill + R"(", "title": "T", "tech_stack": ["C"], "build_prompt": "Build it"})";
  });
  // Telemetry never answers: every send waits out its time-out while the queue stays within its bounds.
  // With QUORVANE_SOAK_SENTRY=hang_first only the first request hangs and the rest are delivered.
  const char* sentry_mode = std::getenv("QUORVANE_SOAK_SENTRY");
  FakeSentry sentry(sentry_mode != nullptr && std::string(sentry_mode) == "hang_first" ? FakeSentry::Mode::hang_first
                                                                                       : FakeSentry::Mode::hang);
  fakes::WsServerThread link;
  AgentInstall agent;

  std::vector<std::string> skills;
  for (int i = 0; i < attempts; ++i) skills.push_back("s" + std::to_string(i));
  agent.write_skills(skills);
  agent.env["PROJECTS_API_URL"] = backend.url();
  agent.env["ANTHROPIC_BASE_URL"] = model.url();
  agent.env["WS_URL"] = link->base_url();
  agent.env["SENTRY_DSN"] = sentry.dsn();
  // The flood goes to standard error: standard output carries the CLI's result object.
  agent.env["FAKE_CLAUDE_STDERR_BYTES"] = "3000000";
  // gh and git hang on a schedule: a hang file makes the next call take it and sleep until it is killed
  // at its time-out (120 s, 10 s under the harness's time scale).
  const fs::path gh_hang = agent.root() / "gh.hang", git_hang = agent.root() / "git.hang";
  agent.env["FAKE_GH_HANG_ONCE_FILE"] = gh_hang.string();
  agent.add_tool("git", "#!/bin/sh\n/bin/rm \"" + git_hang.string() + "\" 2>/dev/null && exec /bin/sleep 86400\nexec /usr/bin/git \"$@\"\n");
  agent.start();

  // The link server's schedule, and the remotes coming and going (gh and git then fail).
  std::atomic<bool> done{false};
  std::atomic<int> gh_hangs_set{0}, git_hangs_set{0};
  std::thread chaos([&] {
    const std::string deep(100000, '[');
    const std::string big(10 * 1024 * 1024, 'x');
    const fs::path remotes = agent.remotes(), away = agent.remotes().string() + ".away";
    std::size_t armed_at = 0;
    for (int step = 0; !done; ++step) {
      switch (step % 6) {
        case 0: link->send("not json at all {{{"); break;
        case 1: link->send(deep + "]"); break;
        case 2: link->send("{\"type\": \"task\", \"data\": \"" + big + "\"}"); break;
        case 3: link->send(std::string("\xff\xfe\x00\x01", 4), true); break;
        case 4: link->drop(); break;
        case 5: link->send(R"({"type": {"nested": [1, 2, {"x": null}]}, "data": 7})"); break;
      }
      std::error_code ec;
      if (step % 4 == 2) fs::rename(remotes, away, ec);
      if (step % 4 == 3) fs::rename(away, remotes, ec);
      // One gh hang and one git hang in every ten attempts (each costs the agent its 10 s time-out).
      const std::size_t n = recorded(agent);
      if (n != armed_at && n % 10 == 1 && !fs::exists(gh_hang)) {
        std::ofstream(gh_hang).put('1');
        ++gh_hangs_set;
        armed_at = n;
      }
      if (n != armed_at && n % 10 == 6 && !fs::exists(git_hang)) {
        std::ofstream(git_hang).put('1');
        ++git_hangs_set;
        armed_at = n;
      }
      std::this_thread::sleep_for(250ms);
    }
    std::error_code ec;
    if (fs::exists(away)) fs::rename(away, remotes, ec);
  });

  long rss_at_20 = -1, fds_at_20 = -1, rss_max = 0;
  std::string rss_series;  // every 20 attempts: bounded growth levels off, a leak keeps climbing
  std::size_t sampled_at = 0;
  bool alive = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + attempts * 10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!agent.running()) {
      alive = false;
      break;
    }
    const std::size_t n = recorded(agent);
    if (rss_at_20 < 0 && n >= std::min<std::size_t>(20, attempts / 2)) {
      rss_at_20 = rss_kib(agent.pid());
      fds_at_20 = open_fds(agent.pid());
    }
    if (rss_at_20 >= 0) rss_max = std::max(rss_max, rss_kib(agent.pid()));
    if (n >= sampled_at + 20) {
      sampled_at = n - n % 20;
      rss_series += " " + std::to_string(sampled_at) + ":" + std::to_string(rss_kib(agent.pid()));
    }
    if (agent.output().find("All skills have been built!") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  done = true;
  chaos.join();
  const int gh_hangs = gh_hangs_set - (fs::exists(gh_hang) ? 1 : 0);
  const int git_hangs = git_hangs_set - (fs::exists(git_hang) ? 1 : 0);
  ASSERT_TRUE(alive) << "the agent died:\n" << agent.output().substr(agent.output().size() > 20000 ? agent.output().size() - 20000 : 0);
  ASSERT_NE(agent.output().find("All skills have been built!"), std::string::npos)
      << "the agent did not finish in time:\n" << agent.output().substr(agent.output().size() > 20000 ? agent.output().size() - 20000 : 0);

  // Settle: the last build's children are gone, the link is idle.
  std::this_thread::sleep_for(500ms);
  const long rss_end = rss_kib(agent.pid());
  const long fds_end = open_fds(agent.pid());

  const auto stop_at = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const AgentResult result = agent.finish(20s);
  const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at).count();
  EXPECT_EQ(result.exit_status, 0) << "the stop request did not end the agent cleanly";
  EXPECT_LT(stop_ms, 10000) << "the stop request took too long";

  const Json state = agent.state();
  std::set<std::string> seen;
  for (const char* list : {"completed", "failed"})
    for (const auto& s : state[list]) EXPECT_TRUE(seen.insert(s.get<std::string>()).second) << "recorded twice: " << s;
  EXPECT_EQ(seen.size(), skills.size()) << "skills lost";
  EXPECT_TRUE(state["in_progress"].is_null());

  EXPECT_LT(rss_end - rss_at_20, 2048) << "resident memory grew from " << rss_at_20 << " KiB to " << rss_end << " KiB";
  EXPECT_LE(fds_end, fds_at_20) << "open descriptors grew";
  EXPECT_GE(gh_hangs, 1) << "no gh call hung";
  EXPECT_GE(git_hangs, 1) << "no git call hung";
  std::printf("soak: %d attempts, completed %zu, failed %zu, gh hangs %d, git hangs %d, RSS %ld -> %ld KiB (max %ld), "
              "fds %ld -> %ld, stop %lld ms\nsoak: RSS KiB by attempt:%s\n",
              attempts, state["completed"].size(), state["failed"].size(), gh_hangs, git_hangs, rss_at_20, rss_end,
              rss_max, fds_at_20, fds_end, static_cast<long long>(stop_ms), rss_series.c_str());
}

}  // namespace
}  // namespace quorvane::testing

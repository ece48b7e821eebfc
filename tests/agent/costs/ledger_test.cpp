// The cost ledger, also across a SIGKILL mid-append.
#include "agent/costs/ledger.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

LedgerEntry entry(const std::string& time, const std::string& skill, double cost, std::int64_t in = 100) {
  LedgerEntry e;
  e.time = time;
  e.skill = skill;
  e.project = skill + "-skill";
  e.stage = CostStage::build;
  e.usage.reported = true;
  e.usage.input_tokens = in;
  e.usage.output_tokens = 2 * in;
  e.usage.cost_usd = cost;
  e.duration_ms = 1000;
  e.outcome = RunEnd::ok;
  return e;
}

TEST(Ledger, AppendsWholeLinesAndSkipsATornOne) {
  TempDir dir;
  const fs::path file = ledger_file_for(dir / "state.json");
  EXPECT_EQ(file, dir / "ledger.jsonl");
  EXPECT_TRUE(read_ledger(file).empty());
  append_ledger(file, entry("2026-12-15T10:00:00Z", "Go", 0.5));
  // A crash of an older writer left half a line.
  { std::ofstream(file, std::ios::app) << R"({"time": "2026-12-15T11:00:00Z", "skill": "Go", "cost_us)"; }
  EXPECT_EQ(read_ledger(file).size(), 1u);
  append_ledger(file, entry("2026-12-15T12:00:00Z", "Rust", 0.25));
  const auto entries = read_ledger(file);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(json::dump_compact(entries[1]),
            R"({"time": "2026-12-15T12:00:00Z", "skill": "Rust", "project": "Rust-skill", "stage": "build", )"
            R"("input_tokens": 100, "output_tokens": 200, "cache_read_tokens": 0, "cache_creation_tokens": 0, )"
            R"("cost_usd": 0.25, "duration_ms": 1000, "outcome": "ok"})");
  // Reading from an offset gives what was added after it.
  const auto size = fs::file_size(file);
  append_ledger(file, entry("2026-12-15T13:00:00Z", "Go", 1.0));
  ASSERT_EQ(read_ledger(file, size).size(), 1u);
  EXPECT_EQ(read_ledger(file, size)[0]["time"], "2026-12-15T13:00:00Z");
}

// The kernel may cut a large write short when SIGKILL arrives in the middle of it: whatever is left,
// every entry read back is whole, and the first append after the kill is not swallowed by a torn line.
TEST(Ledger, SurvivesSigkillMidAppend) {
  TempDir dir;
  const fs::path file = dir / "ledger.jsonl";
  // Long lines, so that the kill is likely to land during a write.
  const std::string skill(300000, 's');
  const LedgerEntry big = entry("2026-12-15T10:00:00Z", skill, 0.01);
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) append_ledger(file, big);
    }
    // Once the child has written a few lines, at a moment that differs per attempt.
    const auto grown = std::uintmax_t{3} * skill.size() * static_cast<std::uintmax_t>(attempt + 1);
    for (int i = 0; i < 2000; ++i) {
      std::error_code ec;
      if (fs::file_size(file, ec) > grown && !ec) break;
      ::usleep(5000);
    }
    ::usleep(static_cast<useconds_t>(attempt * 1700));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    append_ledger(file, entry("2026-12-15T11:00:00Z", "after kill " + std::to_string(attempt), 1.0));
  }
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t lines = 0;
  for (char c : data) lines += c == '\n';
  const auto entries = read_ledger(file);
  std::vector<std::string> after;
  std::size_t whole = 0;
  for (const auto& e : entries) {
    if (e["skill"] == skill) ++whole;
    else after.push_back(e["skill"].get<std::string>());
  }
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(whole + after.size(), entries.size()) << "an entry was read back cut";
  EXPECT_EQ(after, (std::vector<std::string>{"after kill 0", "after kill 1", "after kill 2", "after kill 3", "after kill 4"}));
  EXPECT_LE(lines - entries.size(), 5u) << "at most one torn line per kill";
  EXPECT_EQ(data.back(), '\n');
}

TEST(Ledger, CostsPerSkillTodayAndAllTime) {
  std::vector<Json> entries;
  for (const auto& e : {entry("2026-12-14T23:59:59Z", "Go", 1.0, 10), entry("2026-12-15T00:00:00Z", "Go", 0.5, 20),
                        entry("2026-12-15T08:00:00Z", "Rust", 0.25, 30)})
    entries.push_back(e.to_json());
  Json unpriced = entry("2026-12-15T09:00:00Z", "Rust", 0).to_json();
  unpriced["cost_usd"] = nullptr;  // plain-text output: no figure
  entries.push_back(unpriced);
  const CostSummary s = summarize_costs(entries, "2026-12-15");
  ASSERT_EQ(s.skills.size(), 2u);
  EXPECT_EQ(s.skills[0].first, "Go");
  EXPECT_DOUBLE_EQ(s.skills[0].second.today_usd, 0.5);
  EXPECT_DOUBLE_EQ(s.skills[0].second.all_time_usd, 1.5);
  EXPECT_EQ(s.skills[0].second.input_tokens, 30);
  EXPECT_EQ(s.skills[1].first, "Rust");
  EXPECT_DOUBLE_EQ(s.skills[1].second.today_usd, 0.25);
  EXPECT_EQ(s.skills[1].second.output_tokens, 260);
  EXPECT_DOUBLE_EQ(s.total.today_usd, 0.75);
  EXPECT_DOUBLE_EQ(s.total.all_time_usd, 1.75);
  EXPECT_EQ(s.to_json()["total"]["all_time_usd"], 1.75);
}

}  // namespace
}  // namespace quorvane::agent

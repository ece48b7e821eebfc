/*
 * Checks the status report built from the skill list, the state file, the cost ledger and the
 * instance lock. The fixture prints it as text or as JSON into string streams, and the tests
 * compare lines or parsed fields. Whether the lock is held decides how a skill in progress is
 * read: as being built now, or as interrupted and due again. Reading a status must work before the
 * agent has ever run and must create nothing. Input that cannot be read gives exit status 1 with
 * the message on the error stream only.
 */
#include "agent/ops/status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/home/state.hpp"
#include "agent/home/instance_lock.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

class Status : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(paths.base_dir); }
  int print(bool json = false) {
    // Several tests print more than once, so each run starts with empty streams; otherwise a
    // search could match an earlier report.
    out.str({});
    err.str({});
    return print_status(paths, json, out, err);
  }

  testing::TempDir dir{"status"};
  Paths paths = Paths::from_base_dir(dir.path() / "agent");
  std::ostringstream out, err;
};

TEST_F(Status, InterruptedSkillIsNextWhenNoAgentRuns) {
  testing::write_file(paths.skill_file, "1. Go\n2. Rust\n3. Zig\n");
  // One skill in each situation: Go has failed, Rust was under way and Zig is untouched. With no
  // lock held, Rust must have been cut short, so it is next even though Zig has never been tried.
  testing::write_file(paths.state_file, R"({"completed": [], "failed": ["Go"], "in_progress": "Rust"})");
  ASSERT_EQ(print(), 0) << err.str();
  EXPECT_NE(out.str().find("Agent: not running\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("  in progress  Rust (interrupted: built again at the next start)\n"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("Next skill: Rust\n"), std::string::npos) << out.str();

  // While an agent holds the lock, Rust is being built and Zig comes next.
  const auto lock = InstanceLock::try_acquire(lock_file_for(paths.state_file));
  ASSERT_TRUE(lock);
  // The files are unchanged since the first report; only the lock differs, and that alone moves
  // the next skill from Rust to Zig.
  const StatusReport report = read_status(paths);
  EXPECT_TRUE(report.agent_running);
  EXPECT_EQ(report.next, "Zig");
}

TEST_F(Status, CompletedButNotPublishedSaysWhy) {
  testing::write_file(paths.skill_file, "1. Go\n2. Rust\n");
  // In a raw string the \n stays as two characters, which the JSON parser turns into a line break.
  // The reason therefore has two lines, which the text report joins with " / " to keep one line
  // per skill.
  testing::write_file(paths.state_file,
                      R"({"completed": ["Go", "Rust"], "failed": [], "in_progress": null,)"
                      R"( "unpublished": {"Go": "gh repo create failed: HTTP 401: Bad credentials\nTry again"}})");
  ASSERT_EQ(print(), 0) << err.str();
  EXPECT_NE(out.str().find("  completed    Go (built, not published: gh repo create failed: HTTP 401: Bad credentials "
                           "/ Try again)\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("  completed    Rust\n"), std::string::npos) << out.str();
  ASSERT_EQ(print(true), 0);
  const Json report = json::parse(out.str());
  // JSON keeps the reason unchanged, line break included. Entries follow the skill list, so 0 is
  // Go and 1 is Rust.
  EXPECT_EQ(report["skills"][0]["unpublished"], "gh repo create failed: HTTP 401: Bad credentials\nTry again");
  EXPECT_FALSE(report["skills"][1].contains("unpublished"));

  // Published on a later try: the reason goes, and with the last one the key.
  BuildState state = load_state(paths.state_file);
  // No value means published and removes the skill's reason; a string stores one, creating the key
  // again if needed.
  record_publication(state, "Go", std::nullopt);
  EXPECT_FALSE(state.contains("unpublished"));
  record_publication(state, "Rust", std::string("GitHub push failed: timed out"));
  EXPECT_EQ(publication_failure(state, "Rust"), "GitHub push failed: timed out");
  EXPECT_EQ(publication_failure(state, "Go"), std::nullopt);
}

TEST_F(Status, EverythingDoneAndNoStateYet) {
  testing::write_file(paths.skill_file, "1. Go\n");
  // A state file that does not exist yet is no error: it counts as nothing done, so the first
  // skill is next.
  ASSERT_EQ(print(), 0);
  EXPECT_NE(out.str().find("does not exist yet"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Next skill: Go\n"), std::string::npos);
  // Neither the state file, the projects directory nor the lock file may appear just because
  // somebody asked for the status.
  EXPECT_FALSE(fs::exists(paths.state_file));
  EXPECT_FALSE(fs::exists(paths.projects_dir));
  EXPECT_FALSE(fs::exists(lock_file_for(paths.state_file)));

  testing::write_file(paths.state_file, R"({"completed": ["Go"], "failed": [], "in_progress": null})");
  ASSERT_EQ(print(true), 0);
  const Json report = json::parse(out.str());
  // With every skill completed there is no next one, and with no agent running there is no process
  // id; both are null in the JSON.
  EXPECT_EQ(report["next_skill"], nullptr);
  EXPECT_EQ(report["agent_pid"], nullptr);
}

TEST_F(Status, CostTableFromTheLedger) {
  testing::write_file(paths.skill_file, "1. Go\n2. Rust\n");
  // Without a ledger the report still succeeds and names the path where costs would be recorded.
  ASSERT_EQ(print(), 0);
  EXPECT_NE(out.str().find("Costs: none recorded in " + (paths.base_dir / "ledger.jsonl").string() + "\n"), std::string::npos)
      << out.str();

  // The rows below carry the current UTC day because the first money column counts that day only,
  // while the second counts all rows.
  const std::string today = utc_day(utc_now());
  // The rows cover an old cost, a cost that rounds up, a null cost, a row without a skill and a
  // last line cut off in mid-write, which is left out. Absent token counts add 0.
  testing::write_file(paths.base_dir / "ledger.jsonl",
                      R"({"time": "2001-01-01T10:00:00Z", "skill": "Go", "stage": "build", "input_tokens": 10, "output_tokens": 20, "cost_usd": 1.5})"
                      "\n"
                      R"({"time": ")" + today + R"(T00:10:00Z", "skill": "Rust", "stage": "spec", "input_tokens": 5, "cost_usd": 0.126})"
                      "\n"
                      R"({"time": ")" + today + R"(T00:11:00Z", "skill": "Go", "stage": "build", "cost_usd": null})"
                      "\n"
                      R"({"time": ")" + today + R"(T00:11:30Z", "skill": "", "project": "go-demo", "stage": "instruction", "cost_usd": 0.25})"
                      "\n"
                      R"({"time": ")" + today + R"(T00:12:00Z", "skill": "Go", "stage": "bui)");
  ASSERT_EQ(print(), 0);
  // Go shows $0.00 today because its only complete row of the day has a null cost, and $1.50
  // overall from 2001. Rust's 0.126 rounds to $0.13. The row with an empty skill is shown as
  // "(instructions)". Today sums to 0.126 + 0.25 = 0.376, shown as $0.38; adding 1.5 gives 1.876,
  // shown as $1.88.
  EXPECT_NE(out.str().find("  Go                                  $0.00      $1.50  10 in, 20 out, 0 cache read, 0 cache write\n"
                           "  Rust                                $0.13      $0.13  5 in, 0 out, 0 cache read, 0 cache write\n"
                           "  (instructions)                      $0.25      $0.25  0 in, 0 out, 0 cache read, 0 cache write\n"
                           "  total                               $0.38      $1.88  15 in, 20 out, 0 cache read, 0 cache write\n"),
            std::string::npos)
      << out.str();
  ASSERT_EQ(print(true), 0);
  const Json costs = json::parse(out.str())["costs"];
  EXPECT_EQ(costs["day"], today);
  // Go, Rust and the row without a skill make three; the total is kept apart.
  EXPECT_EQ(costs["skills"].size(), 3u);
  // JSON carries the unrounded sums, so they are compared as doubles, with room for the error of
  // adding in a different order.
  EXPECT_DOUBLE_EQ(costs["total"]["all_time_usd"].get<double>(), 1.876);
  EXPECT_DOUBLE_EQ(costs["total"]["today_usd"].get<double>(), 0.376);
}

TEST_F(Status, UnreadableFilesAreReportedWithExitStatusOne) {
  struct Case {
    const char* name;
    const char* skills;  // nullptr: no skill.md
    const char* state;   // nullptr: no state.json
    const char* says;
  };
  // The second state is cut-off JSON; the third parses but holds a number where a list belongs, so
  // the message must name the key.
  for (const Case& c : {Case{"no skill.md", nullptr, nullptr, "skill.md: cannot read"},
                        Case{"state not JSON", "1. Go\n", "{", "not valid JSON"},
                        Case{"state of the wrong shape", "1. Go\n", R"({"completed": 3})", "\"completed\""}}) {
    SCOPED_TRACE(c.name);
    // Files from the previous round would hide a missing one. Removing a file that does not exist
    // is no error, so the first round passes through here too.
    fs::remove(paths.skill_file);
    fs::remove(paths.state_file);
    if (c.skills) testing::write_file(paths.skill_file, c.skills);
    if (c.state) testing::write_file(paths.state_file, c.state);
    EXPECT_EQ(print(), 1);
    EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    // Nothing may reach the normal output before all the input has been read, or a script could
    // take half a report for a whole one.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace quorvane::agent

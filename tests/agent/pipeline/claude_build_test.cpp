/*
 * Runs the coding CLI wrapper against a fake `claude` and checks what comes back. Each test sets
 * FAKE_CLAUDE_ variables that tell the fake what to print and how to end, starts
 * `build_project_with_claude` or `run_claude`, then compares the returned values with the captured
 * log and the calls the fake recorded. The variables, the record file and the captured log outlive
 * a single run, so table-driven tests reset what they go on to inspect before each case. Two tests
 * need no process: they feed strings straight to the project name check and to the result parser.
 */
#include "agent/pipeline/claude_build.hpp"

#include <array>
#include <list>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "agent/isolation/child_step.hpp"
#include "quorvane/coding_cli_versions.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/text/text.hpp"
#include "support/capture_sink.hpp"
#include "support/temp_dir.hpp"
#include "tools/fake_tools.hpp"

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Appends whole byte sequences, which `std::string(n, c)` cannot do: the two-byte \xC3\xA9
// repeated 2000 times gives 4000 bytes but 2000 characters. With n = 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The order of the members matters. `path_` needs the directory of `bin_`, and `record_env_` needs
// `record_`, which needs `root_`. Destruction runs the other way, so the variables are restored
// before the directories they point to are released.
class BuildRunner : public ::testing::Test {
 protected:
  // The list's own destructor promises no order among its elements, so they are popped from the
  // back by hand.
  ~BuildRunner() override {
    while (!env_.empty()) env_.pop_back();
  }
  // The variable stays set until its entry leaves `env_`. A knob therefore carries over into later
  // runs of the same test unless the list is cleared.
  void set(const std::string& knob, std::string value) { env_.emplace_back("FAKE_CLAUDE_" + knob, std::move(value)); }

  testing::ToolBin bin_{"claude"};
  // PATH becomes this one directory instead of being extended by it, so a real `claude` elsewhere
  // on the machine is not found.
  ScopedEnv path_{"PATH", bin_.path().string()};
  TempDir root_;
  std::filesystem::path record_ = root_ / "claude.calls";
  ScopedEnv record_env_{"FAKE_CLAUDE_RECORD", record_.string()};
  std::list<ScopedEnv> env_;  // knobs; restored newest first, so one set twice gets its old value back
  testing::ScopedCapture capture_;
};

// A successful run returns the result's text alone as its log. A failed one returns "Exit N",
// standard error and standard output, joined by newlines, and the empty parts keep their newline:
// exit 1 without output gives "Exit 1\n\n".
TEST_F(BuildRunner, OutcomesOfTheTool) {
  const std::string long_out = repeat("a", 3000) + repeat("\xC3\xA9", 2000);  // 5000 code points
  // 600 characters, of which the last 500 are all y: a cut at the wrong end or of the wrong length
  // would let an x through or change the length.
  const std::string long_err = repeat("x", 100) + repeat("y", 500);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    bool success;
    std::string log;
    log::Level level;
    std::string line;
  };
  // Wraps text in a result object that the parser accepts. `dump()` does the escaping, so newlines
  // and quotes in the text stay valid JSON.
  const auto result = [](const std::string& text) {
    return Json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text}}.dump();
  };
  // The long text is 3000 one-byte characters followed by 2000 two-byte ones, so its last 2000
  // characters are exactly the \xC3\xA9 part. Cutting by bytes would keep only 1000 of them. A
  // signal is shown as a negative exit status: TERM is signal 15, hence "Exit -15".
  const Case cases[] = {
      {"an empty result", {{"STDOUT", result("")}}, true, "", log::Level::info, "Claude build completed successfully"},
      {"the result's text is the log", {{"STDOUT", result("built\nok")}, {"STDERR", "noise"}}, true, "built\nok",
       log::Level::info, "Claude build completed successfully"},
      // A prompt the CLI read as an option can end in exit 0 with no result at all.
      {"exit 0 without a result object", {{"STDOUT", "2.1.328 (Claude Code)\n"}}, false,
       "Exit 0\n\n2.1.328 (Claude Code)\n\nclaude CLI printed no result object", log::Level::error,
       "Claude build failed (exit 0): claude CLI printed no result object"},
      {"exit 2 with both streams", {{"EXIT", "2"}, {"STDERR", "boom"}, {"STDOUT", "out"}}, false,
       "Exit 2\nboom\nout", log::Level::error, "Claude build failed (exit 2): boom"},
      {"exit 1 with no output", {{"EXIT", "1"}}, false, "Exit 1\n\n", log::Level::error,
       "Claude build failed (exit 1): claude CLI exited with status 1"},
      {"5000 characters cut to the last 2000", {{"STDOUT", result(long_out)}}, true, repeat("\xC3\xA9", 2000),
       log::Level::info, "Claude build completed successfully"},
      {"standard error cut to its last 500", {{"EXIT", "3"}, {"STDERR", long_err}, {"STDOUT", long_out}}, false,
       "Exit 3\n" + repeat("y", 500) + "\n" + repeat("\xC3\xA9", 2000), log::Level::error,
       "Claude build failed (exit 3): " + repeat("y", 500)},
      {"killed by a signal", {{"SIGNAL", "TERM"}, {"STDOUT", "half"}}, false,
       "Exit -15\n\nhalf", log::Level::error,
       "Claude build failed (exit -15): claude CLI ended by signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the knobs of the case before, or its EXIT or STDERR would leak into this one.
    // `clear()` promises no order of release, which is fine here because no case sets the same
    // knob twice.
    env_.clear();
    // Needed for the `back()` below: without it a line left by an earlier case could satisfy this
    // one.
    capture_->clear();
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    // The same project directory serves all the cases, so from the second one on the build starts
    // in a directory that already exists.
    const auto [success, text] = build_project_with_claude(root_ / "projects" / "demo-skill", "Build it");
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(text, c.log);
    // Compares only the last message at the case's level, so lines logged earlier in the run do
    // not matter. On a failure it is the reason alone, not the whole log text.
    EXPECT_EQ(capture_->messages("portfolio-agent", c.level).back(), c.line);
  }
}

// Checks what the child process receives: its argument list, working directory and environment, as
// the fake wrote them to the record file.
TEST_F(BuildRunner, RunsTheToolWithPromptDirectoryAndEnvironment) {
  // Preset to a different value to prove that the wrapper overwrites the variable for the child
  // and does not merely fill it in when absent.
  ScopedEnv entry("CLAUDE_CODE_ENTRYPOINT", "sdk-ts");
  // Either would lift the CLI's refusal to run as root without a sandbox; this run has none.
  ScopedEnv sandbox_claim("IS_SANDBOX", "1");
  ScopedEnv bubblewrap_claim("CLAUDE_CODE_BUBBLEWRAP", "1");
  set("RECORD_ENV", "CLAUDE_CODE_ENTRYPOINT HOME IS_SANDBOX CLAUDE_CODE_BUBBLEWRAP");
  // Neither this directory nor its parents exist yet, so the wrapper has to create the whole chain
  // before the tool can start in it.
  const auto project = root_ / "projects" / "nested" / "demo-skill";
  // Quotes, a command substitution and a newline would all be altered by a shell. They have to
  // arrive byte for byte within one argument.
  const std::string prompt = "Make a \"todo\" app; $(rm -rf /) stays text\nsecond line";
  const auto [success, text] = build_project_with_claude(project, prompt);
  ASSERT_TRUE(success) << text;

  const auto calls = testing::read_calls(record_);
  // Stops the test here if the count is wrong, since the checks below index `calls[0]`.
  ASSERT_EQ(calls.size(), 1u);
  // The "--" ends the options, so a prompt that begins with a dash is still taken as the prompt.
  // The build rules are appended to the caller's text in the same last argument, after a blank
  // line.
  const std::vector<std::string> expected_args = {
      "--dangerously-skip-permissions", "--max-turns", "50", "--output-format", "json", "-p", "--",
      prompt +
          "\n\nImportant:\n"
          "- Create all files in the current directory\n"
          "- Include a README.md with setup instructions and a screenshot description\n"
          "- If it's a web app, include a simple index.html or templates\n"
          "- Install dependencies and verify the project builds/runs\n"
          "- Keep it simple and self-contained \xE2\x80\x94 no external API keys needed\n"
          "- Add a .gitignore appropriate for the tech stack\n"
          "- Run any tests or verification before finishing"};
  EXPECT_EQ(calls[0].args, expected_args);
  // The path is resolved first because a process reports its working directory without symbolic
  // links, while the temporary path may contain some.
  EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(project).string());
  EXPECT_EQ(calls[0].env.at("CLAUDE_CODE_ENTRYPOINT"), "cli");
  // `nullopt` means that the variable was absent in the child, which differs from being empty.
  // `at` finds only names listed in RECORD_ENV above, so a new check here needs its name added
  // there.
  EXPECT_EQ(calls[0].env.at("IS_SANDBOX"), std::nullopt);
  EXPECT_EQ(calls[0].env.at("CLAUDE_CODE_BUBBLEWRAP"), std::nullopt);
  // The rest of the agent's environment is passed on.
  const char* home = std::getenv("HOME");
  // `getenv` returns null when HOME is unset, as it can be in a bare environment. The expectation
  // then becomes "absent in the child too", and no string is built from null.
  EXPECT_EQ(calls[0].env.at("HOME"), home ? std::optional<std::string>(home) : std::nullopt);
  EXPECT_TRUE(capture_->contains("Starting claude build in " + project.string()));
}

TEST_F(BuildRunner, RelativeDirectoryIsLoggedAbsolute) {
  // The working directory belongs to the whole process. It is put back before the checks, so that
  // later tests, and the removal of `root_`, do not run from inside the temporary directory.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(root_.path());
  const auto [success, text] = build_project_with_claude("projects/rel-skill", "x");
  std::filesystem::current_path(old);
  EXPECT_TRUE(success) << text;
  // The call was given "projects/rel-skill", but the log line has to show it joined to the
  // directory that was current during the call.
  EXPECT_TRUE(capture_->contains("Starting claude build in " + (root_ / "projects/rel-skill").string()));
}

TEST_F(BuildRunner, MissingToolStillCreatesTheDirectory) {
  TempDir empty_bin;
  // Hides the fixture's PATH with a directory that holds no tool. Being local, it is undone before
  // the fixture's own `path_`.
  ScopedEnv path("PATH", empty_bin.path().string());
  const auto project = root_ / "projects" / "demo-skill";
  const auto [success, text] = build_project_with_claude(project, "Build it");
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "claude CLI not found");
  // Comparing the whole list also proves that the failure is logged just once, with the same text
  // that is returned.
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error), std::vector<std::string>{"claude CLI not found"});
  // The directory is made before the tool is looked up, so it remains after a failed start.
  EXPECT_TRUE(std::filesystem::is_directory(project));
}

TEST_F(BuildRunner, TimeOutKillsTheToolAndDiscardsItsOutput) {
  set("STDOUT", "never seen");
  set("SLEEP", "30");
  set("GRANDCHILD_SLEEP", "30");
  // 300 ms against sleeps of 30 seconds. The returned text and the log line name 20 minutes
  // whatever limit is passed in, and the text the fake was told to print appears in neither.
  const auto [success, text] = build_project_with_claude(root_ / "projects" / "slow-skill", "Build it", 300ms);
  EXPECT_FALSE(success);
  EXPECT_EQ(text, "Build timed out after 20 minutes");
  EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error),
            std::vector<std::string>{"Claude build timed out after 20 minutes"});
}

// Failures before the tool runs come back as `success == false` with a message. An exception
// leaving the wrapper would fail this test.
TEST_F(BuildRunner, OtherStartFailuresBecomeAFailedBuild) {
  TempDir odd_bin;
  testing::write_file(odd_bin / "claude", "#!/bin/sh\n");  // present but not executable
  ScopedEnv path("PATH", odd_bin.path().string());
  // A regular file used as a parent directory makes creation fail whatever rights the user has, so
  // the case also works when the tests run as root.
  testing::write_file(root_ / "blocker", "a file where a directory should go");
  struct Case {
    const char* name;
    std::filesystem::path project;
    std::string prefix;
  };
  const Case cases[] = {
      {"directory cannot be created", root_ / "blocker" / "demo-skill", "Cannot create project directory "},
      {"tool may not be executed", root_ / "projects" / "demo-skill", "claude CLI could not be started: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [success, text] = build_project_with_claude(c.project, "Build it");
    EXPECT_FALSE(success);
    // `rfind(prefix, 0)` looks only at position 0, so this is a starts-with check. The text after
    // the prefix varies with the case and the system, and is left open.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    // The returned text and the logged line have to be identical, which ties the log to the
    // open-ended part of the message as well.
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::error).back(), text);
  }
}

// What each tested version of the real CLI printed in each recorded case, replayed by the stand-in:
// how the agent reads the run's end, its cost, its tokens and its reason. An overloaded API and a
// request that timed out pause builds as a refused key does; a prompt that grew too long fails the run.
TEST_F(BuildRunner, RecordedRunsOfTheRealCli) {
  struct Case {
    const char* name;
    std::optional<double> budget;
    std::string outcome;
    // No value means that no cost is known. That is kept apart from 0.0, which is a cost reported
    // as zero.
    std::optional<double> cost;
    std::array<std::int64_t, 4> tokens;  // input, output, cache read, cache creation
    std::string reason;
    bool reason_is_prefix = false;  // the rest names a port or a count of the run
    std::string older_lead = "";    // what an older version says before the reason
  };
  // The counts shared by the cases that completed a turn, and the zeros for those that used no
  // tokens, in the order given at `tokens`.
  const std::array<std::int64_t, 4> turn = {1234, 56, 900, 78}, none = {0, 0, 0, 0};
  // The budget case allows 0.0001 and still expects a cost of 8.31: the amount spent is reported
  // as it is, not cut down to the cap.
  const Case cases[] = {
      {"success", std::nullopt, "ok", 0.006626, turn, ""},
      {"maxturns1", std::nullopt, "failed", 0.006626, turn, "Reached maximum number of turns (1)"},
      // usage is all zero after the budget stop; modelUsage holds the run.
      {"budget-text", 0.0001, "budget", 8.31, {1000000, 200000, 300000, 50000}, "Reached maximum budget ($0.0001)"},
      {"err401", std::nullopt, "api unavailable", 0.0, none, "Invalid API key \xC2\xB7 Fix external API key"},
      {"err403", std::nullopt, "api unavailable", 0.0, none,
       "API Error: 403 Your API key does not have permission to use the model.", false, "Failed to authenticate. "},
      {"netfail", std::nullopt, "api unavailable", 0.0, none,
       "API Error: Connection refused \xE2\x80\x94 a firewall or proxy may be blocking it (ECONNREFUSED)"},
      {"overloaded", std::nullopt, "api unavailable", 0.0, none, "API Error: 529 Overloaded. ", true},
      {"timeout", std::nullopt, "api unavailable", 0.0, none,
       "Request timed out. If the API is slow to answer, or a proxy or gateway holds responses, set API_TIMEOUT_MS "
       "above 3000."},
      {"prompt-too-long", std::nullopt, "failed", 0.0, none, "Prompt is too long \xC2\xB7 the request is ~250000 tokens",
       true},
      // The warning about a home it could not write goes to stderr: the run still succeeded.
      {"home-readonly", std::nullopt, "ok", 0.006626, turn, ""},
      {"dash-prompt", std::nullopt, "failed", std::nullopt, none, "error: unknown option '- add a dark mode\n- fix the footer'"},
      {"budget0", std::nullopt, "failed", std::nullopt, none,
       "error: option '--max-budget-usd <amount>' argument '0' is invalid. --max-budget-usd must be a number greater than 0"},
      {"root", std::nullopt, "failed", std::nullopt, none,
       "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"},
  };
  // Each version is run through the whole table, so adding one to the list requires a recorded
  // directory for every case named above.
  for (const std::string_view version : CODING_CLI_TESTED_VERSIONS) {
    // A case's directory holds `stdout`, `stderr` and `rc`. The last is trimmed before it becomes
    // the EXIT knob, so that a line end in the file is not passed on as part of the number.
    const std::filesystem::path records =
        std::filesystem::path(QUORVANE_CODING_CLI_FIXTURES) / ("coding-cli-" + std::string(version));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(version) + " " + c.name);
      env_.clear();
      capture_->clear();
      set("STDOUT", testing::read_file(records / c.name / "stdout"));
      set("STDERR", testing::read_file(records / c.name / "stderr"));
      set("EXIT", text::trim(testing::read_file(records / c.name / "rc")));
      ClaudeRunOptions options;
      options.max_budget_usd = c.budget;
      // The replayed output decides the result, not the prompt, which is the same for each case.
      const ClaudeRun run = run_claude(root_ / "p", "Build it", options);
      EXPECT_EQ(run.success, c.outcome == "ok");
      EXPECT_EQ(run_end_name(run.end), c.outcome);
      EXPECT_EQ(run.usage.cost_usd, c.cost);
      // The extra parentheses keep the commas inside the braces from being read as further macro
      // arguments. The deduced array type has to equal that of `tokens`, so all four counters must
      // be 64-bit integers.
      EXPECT_EQ((std::array{run.usage.input_tokens, run.usage.output_tokens, run.usage.cache_read_tokens,
                            run.usage.cache_creation_tokens}),
                c.tokens);
      const std::string& reason = c.reason;
      if (c.reason_is_prefix) {
        EXPECT_EQ(run.reason.rfind(reason, 0), 0u) << run.reason;
      } else if (!c.older_lead.empty()) {
        // For "err403" both the plain "API Error: 403 ..." and the same text led by "Failed to
        // authenticate. " pass, since the wording differs between versions.
        EXPECT_TRUE(run.reason == reason || run.reason == c.older_lead + reason) << run.reason;
      } else {
        EXPECT_EQ(run.reason, reason);
      }
      // Of the outcomes, only "api unavailable" may set this flag. An ordinary failure or a budget
      // stop has to leave it clear.
      EXPECT_EQ(run.api_unavailable, c.outcome == "api unavailable");
      // The reason reaches the build log and the agent's log.
      if (!reason.empty() && c.outcome != "budget") {  // a budget stop's line names the budget
        // Cases with an empty reason are skipped above because finding an empty string succeeds in
        // any log, and because the successful runs log no error for the checks below to look at.
        EXPECT_NE(run.log.find(reason), std::string::npos) << run.log;
        const auto errors = capture_->messages("portfolio-agent", log::Level::error);
        // Guards `back()`, which is undefined on an empty vector.
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find(reason), std::string::npos) << errors.back();
      }
    }
  }
}

// A build can write a result of its own to the CLI's output: what no run costs is counted at the
// ceiling and reported; output of a CLI that died by a signal is not trusted at all; a budget of 0
// starts nothing.
TEST_F(BuildRunner, CostsABuildCannotForge) {
  // The cost is spliced in as raw text, so it reaches the parser as the JSON number written in the
  // case, such as 1e12, with no conversion on the way.
  const auto forged = [](const std::string& cost) {
    return R"({"type":"result","subtype":"success","is_error":false,"result":"ok","total_cost_usd":)" + cost + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::optional<double> budget;
    std::string outcome;
    std::optional<double> cost;
    bool warned;
  };
  // With a cap of 0.5, both -1000 and 1e12 are replaced by `plausible_run_cost(0.5)`, while 0.49
  // is kept as reported. Exit 137 is 128 + 9, the usual way to report a process ended by signal 9
  // (KILL). It is therefore treated like the signal itself: the run fails and no cost is taken.
  const Case cases[] = {
      {"negative", {{"STDOUT", forged("-1000")}}, 0.5, "ok", plausible_run_cost(0.5), true},
      {"huge", {{"STDOUT", forged("1e12")}}, 0.5, "ok", plausible_run_cost(0.5), true},
      {"huge without a cap", {{"STDOUT", forged("1e12")}}, std::nullopt, "ok", plausible_run_cost(std::nullopt), true},
      {"plausible", {{"STDOUT", forged("0.49")}}, 0.5, "ok", 0.49, false},
      {"the CLI killed after a forged result", {{"STDOUT", forged("-1000")}, {"SIGNAL", "KILL"}}, 0.5, "failed",
       std::nullopt, false},
      {"the same, as the sandbox reports it", {{"STDOUT", forged("-1000")}, {"EXIT", "137"}}, 0.5, "failed",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    capture_->clear();
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    ClaudeRunOptions options;
    options.max_budget_usd = c.budget;
    const ClaudeRun run = run_claude(root_ / "p", "Build it", options);
    EXPECT_EQ(run_end_name(run.end), c.outcome);
    EXPECT_EQ(run.usage.cost_usd, c.cost);
    // The replacement is reported by exactly one warning. A plausible cost, or a run whose output
    // is discarded, gives none.
    EXPECT_EQ(capture_->messages("portfolio-agent", log::Level::warning).size(), c.warned ? 1u : 0u);
  }
  // The ceiling lies above the cap because an honest run can overshoot a little before it stops: a
  // case further down reports 0.51 for a cap of 0.5.
  EXPECT_GT(plausible_run_cost(0.5), 0.5);

  // Removes the calls of the cases above, so the empty list expected at the end speaks only of the
  // run with a budget of zero.
  std::filesystem::remove(record_);
  env_.clear();
  ClaudeRunOptions zero;
  zero.max_budget_usd = 0.0;
  const ClaudeRun run = run_claude(root_ / "p", "Build it", zero);
  EXPECT_EQ(run.end, RunEnd::budget);
  EXPECT_EQ(run.reason, "the per-run budget is $0.00 (build_budget_usd): no coding run starts");
  // With no run there is no record file either, so this relies on `read_calls` giving an empty
  // list for a missing file.
  EXPECT_TRUE(testing::read_calls(record_).empty());
}

TEST(ProjectName, SinglePlainComponentOnly) {
  struct Case {
    std::string name;
    bool plain;
  };
  // "..hidden" is plain because only the exact names "." and ".." are refused. The last name is
  // built with an explicit length of 3: from the literal alone the string would end at the NUL
  // byte and become just "a".
  const Case cases[] = {
      {"todo-skill", true}, {"..hidden", true},  {"a b \xC3\xA9", true}, {"", false},
      {".", false},         {"..", false},       {"a/b", false},         {"/abs", false},
      {"x/", false},        {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_plain_project_name(c.name), c.plain);
  }
}

TEST(ClaudeResult, JsonResultObjectsAndEverythingElse) {
  // The raw string begins and ends with a newline and has line breaks between members, so the
  // parser has to accept white space around and inside the object.
  const std::string full = R"(
{"type":"result","subtype":"success","is_error":false,"duration_ms":81234,"num_turns":12,
 "result":"Built the adder.\nAll tests pass.","total_cost_usd":0.4321,
 "usage":{"input_tokens":1500,"output_tokens":4200,"cache_read_input_tokens":90000,"cache_creation_input_tokens":8000}}
)";
  const auto r = parse_claude_result(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, "Built the adder.\nAll tests pass.");
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(r->subtype, "success");
  EXPECT_TRUE(r->usage.reported);
  EXPECT_EQ(r->usage.input_tokens, 1500);
  EXPECT_EQ(r->usage.output_tokens, 4200);
  EXPECT_EQ(r->usage.cache_read_tokens, 90000);
  EXPECT_EQ(r->usage.cache_creation_tokens, 8000);
  EXPECT_DOUBLE_EQ(*r->usage.cost_usd, 0.4321);
  EXPECT_EQ(r->usage.duration_ms, 81234);
  EXPECT_EQ(r->usage.num_turns, 12);

  // `subtype` and `is_error` are enough for a result. A missing `result` reads as an empty string,
  // and a missing cost stays without a value instead of becoming 0.
  const auto stopped = parse_claude_result(R"({"subtype":"error_max_budget_usd","is_error":true})");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->is_error);
  EXPECT_EQ(stopped->result, "");
  EXPECT_FALSE(stopped->usage.cost_usd);

  // Each string breaks one condition: not JSON, empty, no subtype, not an object, a subtype that
  // is no string, text after the object, an object without its end. The last two matter most,
  // because a valid beginning must not be enough.
  for (const char* other : {"Built the project.", "", "{\"result\": \"no subtype\"}", "[1, 2]", "{\"subtype\": 1, \"is_error\": false}",
                            "{\"subtype\":\"success\",\"is_error\":false} and more", "{ cut short"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(parse_claude_result(other));
  }
}

// claude runs: the JSON result's text is the log; plain text stays as before; the per-run budget.
using ClaudeRuns = BuildRunner;

// Uses `run_claude` directly, so it can check the kind of ending and the cost as well as the log.
// The table keeps a budget stop apart from a turn limit, though both end in exit 1 with `is_error`
// set.
TEST_F(ClaudeRuns, OutcomesWithJsonAndPlainText) {
  const std::string long_result(2500, 'r');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> knobs;
    std::optional<double> budget;
    bool success;
    std::string outcome;
    std::string log;
    std::optional<double> cost;
  };
  // When there is a result object, its text takes the place of the raw JSON: "Exit 1\noops\nGave
  // up.". If `result` is null the subtype is used instead, hence "error_max_turns". A budget stop
  // has its own message, without the "Exit N" lead, showing the cap and the actual spend.
  const Case cases[] = {
      {"plain text is no result", {{"STDOUT", "Built the project."}}, std::nullopt, false, "failed",
       "Exit 0\n\nBuilt the project.\nclaude CLI printed no result object", std::nullopt},
      {"JSON result",
       {{"STDOUT", R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","total_cost_usd":0.25})"}},
       std::nullopt, true, "ok", "Done.", 0.25},
      {"JSON result cut to 2000",
       {{"STDOUT", R"({"subtype":"success","is_error":false,"result":")" + long_result + R"("})"}}, std::nullopt, true, "ok",
       std::string(2000, 'r'), std::nullopt},
      {"JSON result of a failed run",
       {{"EXIT", "1"}, {"STDERR", "oops"}, {"STDOUT", R"({"subtype":"error_during_execution","is_error":true,"result":"Gave up."})"}},
       std::nullopt, false, "failed", "Exit 1\noops\nGave up.", std::nullopt},
      {"stopped by the per-run budget",
       {{"EXIT", "1"}, {"STDOUT", R"({"subtype":"error_max_budget_usd","is_error":true,"total_cost_usd":0.51})"}}, 0.5, false,
       "budget", "Claude build stopped: the per-build budget of $0.50 (build_budget_usd) was reached after $0.51\n", 0.51},
      {"stopped by the turn limit, not the budget",
       {{"EXIT", "1"}, {"STDOUT", R"({"subtype":"error_max_turns","is_error":true,"result":null,"total_cost_usd":0.3})"}}, 0.5,
       false, "failed", "Exit 1\n\nerror_max_turns", 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    // The fake adds to the record file on each run, so without this the count below would grow
    // with every case.
    fs::remove(record_);
    for (const auto& [knob, value] : c.knobs) set(knob, value);
    ClaudeRunOptions options;
    options.max_budget_usd = c.budget;
    const ClaudeRun run = run_claude(root_ / "p", "Build it", options);
    EXPECT_EQ(run.success, c.success);
    EXPECT_EQ(run_end_name(run.end), c.outcome);
    EXPECT_EQ(run.log, c.log);
    EXPECT_EQ(run.usage.cost_usd, c.cost);
    const auto calls = testing::read_calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> args = {"--dangerously-skip-permissions", "--max-turns", "50", "--output-format", "json"};
    // The cap is passed as "0.5", while messages show it as "$0.50". Without a cap the option is
    // left out altogether.
    if (c.budget) args.insert(args.end(), {"--max-budget-usd", "0.5"});
    // The prompt goes through unchanged here. The list of build rules is added by
    // `build_project_with_claude`, not by `run_claude`.
    args.insert(args.end(), {"-p", "--", "Build it"});
    EXPECT_EQ(calls[0].args, args);
  }
}

}  // namespace
}  // namespace quorvane::agent

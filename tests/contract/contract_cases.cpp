#include "contract_cases.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::testing::contract {
namespace {

// How the tokens of a result object stand.
enum class Tokens {
  none,     // no result object
  counted,  // usage holds the run's tokens, as modelUsage does
  budget,   // usage all zero while modelUsage and the cost hold the whole run
  api,      // nothing counted: zero usage, empty modelUsage, no cost
};

// How a reason is held to the table's: whole, or the part that no run or version changes.
enum class Match { exact, starts, ends };

struct Case {
  const char* name;             // a case of scripts/record-coding-cli
  const char* test_knob;        // FAKE_CLAUDE_RESULT for the test stand-in ("" none)
  const char* devstack_knob;    // FAKE_CLAUDE_RESULT for the devstack stand-in ("" none)
  int rc;
  const char* err;              // standard error, exactly; nullptr: empty or one warning (exit 0 only)
  const char* out;              // standard output, exactly, when there is no result object
  const char* subtype;          // "" : no result object
  bool is_error;
  const char* terminal_reason;
  const char* reason;           // errors[0] or result ("" : not compared, the reply's own text)
  const char* api_error_status; // its JSON, "" : absent
  Tokens tokens;
  int num_turns;
  std::vector<const char*> present;  // besides the keys every result object has
  std::vector<const char*> absent;
  Match match = Match::exact;        // how the reason is compared
};

constexpr const char* kRootRefusal =
    "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n";
constexpr const char* kBudgetRefusal =
    "error: option '--max-budget-usd <amount>' argument '0' is invalid. --max-budget-usd must be a number "
    "greater than 0\n";

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"success", "success", "", 0, "", "", "success", false, "completed", "", "null", Tokens::counted, 0,
       {"result", "api_error_status"}, {"errors"}},
      {"maxturns1", "max_turns", "", 1, "", "", "error_max_turns", true, "max_turns",
       "Reached maximum number of turns (1)", "", Tokens::counted, 2, {"errors"}, {"result"}},
      {"budget-text", "success", "", 1, "", "", "error_max_budget_usd", true, "budget_exhausted",
       "Reached maximum budget ($0.0001)", "", Tokens::budget, 0, {"errors"}, {"result"}},
      {"err401", "api401", "api401", 1, "", "", "success", true, "api_error", "Invalid API key · Fix external API key",
       "401", Tokens::api, 1, {"result", "api_error_type"}, {"errors"}},
      {"netfail", "netfail", "netfail", 1, "", "", "success", true, "api_error",
       "API Error: Connection refused — a firewall or proxy may be blocking it (ECONNREFUSED)", "null", Tokens::api, 1,
       {"result", "api_error"}, {"errors"}},
      // Older versions say "Failed to authenticate. " first and name no api_error.
      {"err403", "api403", "api403", 1, "", "", "success", true, "api_error",
       "API Error: 403 Your API key does not have permission to use the model.", "403", Tokens::api, 1,
       {"result", "api_error_type"}, {"errors"}, Match::ends},
      // The rest names the server's address.
      {"overloaded", "overloaded", "overloaded", 1, "", "", "success", true, "api_error", "API Error: 529 Overloaded. ",
       "529", Tokens::api, 1, {"result", "api_error_type"}, {"errors"}, Match::starts},
      // Newer versions add "api_error": "request_timeout"; the agent reads either.
      {"timeout", "timeout", "timeout", 1, "", "", "success", true, "api_error",
       "Request timed out. If the API is slow to answer, or a proxy or gateway holds responses, set API_TIMEOUT_MS "
       "above 3000.",
       "null", Tokens::api, 1, {"result"}, {"errors"}},
      // The rest counts the conversation's tokens.
      {"prompt-too-long", "prompt_too_long", "prompt_too_long", 1, "", "", "success", true, "prompt_too_long",
       "Prompt is too long · the request is ~250000 tokens (limit 200000)", "400", Tokens::api, 1,
       {"result", "api_error_type"}, {"errors"}, Match::starts},
      // Newer versions warn on stderr that the transcript could not be saved; the run succeeds.
      {"home-readonly", "success", "", 0, nullptr, "", "success", false, "completed", "", "null", Tokens::counted, 0,
       {"result", "api_error_status"}, {"errors"}},
      {"dash-prompt", "success", "", 1, "error: unknown option '- add a dark mode\n- fix the footer'\n", "", "", false,
       "", "", "", Tokens::none, 0, {}, {}},
      {"budget0", "success", "", 1, kBudgetRefusal, "", "", false, "", "", "", Tokens::none, 0, {}, {}},
      {"root", "success", "", 1, kRootRefusal, "", "", false, "", "", "", Tokens::none, 0, {}, {}},
      {"dash-after-separator", "success", "", 0, "", "", "success", false, "completed", "", "null", Tokens::counted,
       0, {"result"}, {"errors"}},
      // Standard output is the version's own line (checked apart).
      {"version-prompt", "success", "", 0, "", "", "", false, "", "", "", Tokens::none, 0, {}, {}},
      {"unknown-option", "success", "", 1, "error: unknown option '--bogus'\n", "", "", false, "", "", "",
       Tokens::none, 0, {}, {}},
  };
  return table;
}

// Keys of every result object that the agent reads or a reader needs.
constexpr const char* kEveryResult[] = {"type",       "subtype",     "is_error",        "total_cost_usd",
                                        "usage",      "modelUsage",  "num_turns",       "duration_ms",
                                        "session_id", "terminal_reason"};
constexpr const char* kUsageKeys[] = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                      "cache_creation_input_tokens"};
constexpr const char* kModelUsageKeys[] = {"inputTokens", "outputTokens", "cacheReadInputTokens",
                                           "cacheCreationInputTokens", "costUSD"};

std::int64_t usage_tokens(const Json& usage) {
  std::int64_t sum = 0;
  for (const char* key : kUsageKeys) sum += usage.at(key).get<std::int64_t>();
  return sum;
}

std::int64_t model_tokens(const Json& model_usage) {
  std::int64_t sum = 0;
  for (const auto& [model, counts] : model_usage.items()) {
    for (const char* key : kModelUsageKeys) EXPECT_TRUE(counts.contains(key)) << model << " lacks " << key;
    for (int i = 0; i < 4; ++i) sum += counts.at(kModelUsageKeys[i]).get<std::int64_t>();
  }
  return sum;
}

void check_result(const Case& c, const std::string& out) {
  Json result;
  ASSERT_NO_THROW(result = json::parse(out)) << out;
  ASSERT_TRUE(result.is_object()) << out;
  for (const char* key : kEveryResult) EXPECT_TRUE(result.contains(key)) << "no " << key << " in " << out;
  for (const char* key : c.present) EXPECT_TRUE(result.contains(key)) << "no " << key << " in " << out;
  for (const char* key : c.absent) EXPECT_FALSE(result.contains(key)) << "unexpected " << key << " in " << out;
  if (::testing::Test::HasFailure()) return;

  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["subtype"], c.subtype);
  EXPECT_EQ(result["is_error"], c.is_error);
  EXPECT_EQ(result["terminal_reason"], c.terminal_reason);
  if (c.num_turns) {
    EXPECT_EQ(result["num_turns"], c.num_turns);
  }
  if (*c.api_error_status) {
    ASSERT_TRUE(result.contains("api_error_status")) << out;
    EXPECT_EQ(result["api_error_status"].dump(), c.api_error_status);
  }
  if (*c.reason) {
    const Json& reason = result.contains("errors") ? result["errors"] : result["result"];
    const Json& said = reason.is_array() ? reason[0] : reason;
    if (reason.is_array()) {
      ASSERT_EQ(reason.size(), 1u) << out;
    }
    ASSERT_TRUE(said.is_string()) << out;
    const std::string text = said.get<std::string>();
    switch (c.match) {
      case Match::exact: EXPECT_EQ(text, c.reason); break;
      case Match::starts: EXPECT_TRUE(text.starts_with(c.reason)) << text; break;
      case Match::ends: EXPECT_TRUE(text.ends_with(c.reason)) << text; break;
    }
  } else if (result.contains("result")) {
    EXPECT_TRUE(result["result"].is_string() && !result["result"].get<std::string>().empty()) << out;
  }

  const double cost = result["total_cost_usd"].get<double>();
  const std::int64_t usage = usage_tokens(result["usage"]);
  const std::int64_t model = model_tokens(result["modelUsage"]);
  switch (c.tokens) {
    case Tokens::counted:
      EXPECT_GT(usage, 0) << out;
      EXPECT_EQ(usage, model) << out;
      EXPECT_GT(cost, 0) << out;
      break;
    case Tokens::budget:
      EXPECT_EQ(usage, 0) << out;
      EXPECT_GT(model, 0) << out;
      EXPECT_GT(cost, 0.0001) << out;
      break;
    case Tokens::api:
      EXPECT_EQ(usage, 0) << out;
      EXPECT_TRUE(result["modelUsage"].empty()) << out;
      EXPECT_EQ(cost, 0) << out;
      break;
    case Tokens::none: break;
  }
}

}  // namespace

void check_cli(const std::filesystem::path& cli, Cli which, std::string_view version) {
  TempDir out_dir("quorvane-contract");
  std::vector<std::string> argv = {QUORVANE_RECORD_SCRIPT, "--no-readme", "--jobs", "4", "--timeout", "120", "--cli", cli.string()};
  std::string names;
  for (const Case& c : cases()) {
    names += (names.empty() ? "" : ",") + std::string(c.name);
    const char* knob = which == Cli::test_standin ? c.test_knob : which == Cli::devstack_standin ? c.devstack_knob : "";
    if (*knob) argv.insert(argv.end(), {"--env", std::string(c.name) + ":FAKE_CLAUDE_RESULT=" + knob});
  }
  argv.insert(argv.end(), {"--cases", names, out_dir.path().string()});
  const auto run = run_program(argv, {.env = {"PATH=/usr/local/bin:/usr/bin:/bin"}, .limit = std::chrono::seconds(600)});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto dir = out_dir.path() / c.name;
    const std::string out = read_file(dir / "stdout");
    EXPECT_EQ(read_file(dir / "rc"), std::to_string(c.rc) + "\n");
    const std::string err = read_file(dir / "stderr");
    if (c.err) {
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_TRUE(err.empty() || (err.starts_with("Warning: ") && err.find('\n') == err.size() - 1)) << err;
    }
    if (*c.subtype) {
      check_result(c, out);
    } else if (c.name == std::string_view("version-prompt")) {
      EXPECT_EQ(out, std::string(version) + " (Claude Code)\n");
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace quorvane::testing::contract

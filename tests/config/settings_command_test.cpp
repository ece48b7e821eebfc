// Runs the built quorvane-settings program in a temporary directory with an environment of its own.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvane/json/json.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quorvane {
namespace {

using Outcome = testing::ProgramResult;

Outcome run_command(const std::filesystem::path& cwd, const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {QUORVANE_SETTINGS_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_program(argv, {.env = env, .cwd = cwd});
}

// The ASan runtime of the child reads these; everything else comes from the test.
std::vector<std::string> base_env() {
  std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
  return env;
}

TEST(SettingsCommand, JsonShowsSourcesAndMasksEverySecret) {
  testing::TempDir dir;
  testing::write_file(dir / ".env",
                      "export DATABASE_URL='postgresql://app:db-pass-1@db:5432/quorvane'\n"
                      "SIGNNOW_API_KEY=signnow-secret-2 # the sandbox key\n"
                      "freelancer_user_id=12345\n"
                      "ws_url=wss://file.example/ws/agent\n");
  auto env = base_env();
  env.insert(env.end(), {"anthropic_api_key=sk-ant-secret-3", "WS_URL=wss://env.example/ws/agent",
                         "REQUIREMENTS_DATABASE_URL=postgresql://r:req-pass-4@db/db_requirement",
                         "Sentry_Auth_Token=sentry-secret-5", "SENTRY_ORG_SLUG="});
  const Outcome run = run_command(dir.path(), env, {"--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* secret :
       {"db-pass-1", "signnow-secret-2", "sk-ant-secret-3", "req-pass-4", "sentry-secret-5"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << " shown in:\n" << run.out;
  }
  const Json doc = json::parse(run.out);
  ASSERT_EQ(doc.size(), 35u);
  EXPECT_EQ(doc.begin().key(), "database_url");
  struct Case {
    const char* key;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"database_url", {{"source", ".env"}, {"value", "postgresql://app:********@db:5432/quorvane"}}},
      {"signnow_api_key", {{"source", ".env"}, {"value", "********"}}},
      {"anthropic_api_key", {{"source", "environment"}, {"value", "********"}}},
      {"requirements_database_url",
       {{"source", "environment"}, {"value", "postgresql://r:********@db/db_requirement"}}},
      {"sentry_auth_token", {{"source", "environment"}, {"value", "********"}}},
      {"ws_url", {{"source", "environment"}, {"value", "wss://env.example/ws/agent"}}},
      {"sentry_org_slug", {{"source", "environment"}, {"value", ""}}},
      {"freelancer_user_id", {{"source", ".env"}, {"value", "12345"}}},
      {"github_token", {{"source", "default"}, {"value", ""}}},
      {"intake_upload_dir", {{"source", "default"}, {"value", "/opt/quorvane/uploads/intake"}}},
      {"publish_gate", {{"source", "default"}, {"value", "tests"}}},
      {"build_repair_rounds", {{"source", "default"}, {"value", "2"}}},
      {"daily_budget_usd", {{"source", "default"}, {"value", ""}}},
      {"build_budget_usd", {{"source", "default"}, {"value", ""}}},
      {"build_disk_max_mb", {{"source", "default"}, {"value", "4096"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(doc.at(c.key), c.expected);
  }
}

TEST(SettingsCommand, TextListsEveryKeyWithSourceAndValue) {
  testing::TempDir dir;
  auto env = base_env();
  env.push_back("GITHUB_TOKEN=ghp_secret");
  const Outcome run = run_command(dir.path(), env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find("ghp_secret"), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = run.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(run.out.substr(start, nl - start));
  }
  ASSERT_EQ(lines.size(), 35u) << run.out;
  EXPECT_TRUE(lines[3].starts_with("freelancer_user_id")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(" default      0")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("github_token")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with(" environment  ********")) << lines[4];
}

TEST(SettingsCommand, FailuresExitNonZeroWithAClearMessage) {
  testing::TempDir dir;
  testing::write_file(dir / ".env", "A=1\nB=\xC0\xAF\n");
  Outcome bad_file = run_command(dir.path(), base_env());
  EXPECT_EQ(bad_file.status, 1);
  EXPECT_EQ(bad_file.out, "");
  EXPECT_EQ(bad_file.err, "quorvane-settings: .env: line 2 is not valid UTF-8\n");

  Outcome bad_arg = run_command(dir.path(), base_env(), {"--yaml"});
  EXPECT_EQ(bad_arg.status, 2);
  EXPECT_NE(bad_arg.err.find("unknown argument: --yaml"), std::string::npos) << bad_arg.err;
}

}  // namespace
}  // namespace quorvane

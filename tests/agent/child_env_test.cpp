#include "agent/child_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvane/config/settings.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

bool has(const config::Environment& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
}

std::string value_of(const config::Environment& env, const std::string& name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return "<unset>";
}

TEST(ChildEnvironment, WithholdsEverySecretSettingInAnyCase) {
  struct Case {
    const char* name;
    bool withheld;
  };
  const Case cases[] = {
      {"AGENT_API_KEY", true},          {"agent_api_key", true},         {"Freelancer_Api_Token", true},
      {"SENTRY_DSN", true},             {"DATABASE_URL", true},          {"requirements_database_url", true},
      {"GITHUB_TOKEN", true},           {"GH_TOKEN", true},              {"SIGNNOW_API_KEY", true},
      {"GOOGLE_OAUTH_CLIENT_SECRET", true}, {"SENTRY_AUTH_TOKEN", true}, {"RESEND_API_KEY", true},
      {"SSH_AUTH_SOCK", true},          {"ANTHROPIC_API_KEY", false},    {"anthropic_api_key", false},
      {"PATH", false},                  {"HOME", false},                 {"PROJECTS_API_URL", false},
      {"WS_URL", false},                {"SENTRY_ORG_SLUG", false},      {"MY_API_KEY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_withheld_variable(c.name), c.withheld);
  }
}

TEST(ChildEnvironment, DropsSecretsAndTheirCopiesKeepsTheRest) {
  const config::Environment env = {
      {"PATH", "/usr/bin"},
      {"HOME", "/home/agent"},
      {"ANTHROPIC_API_KEY", "sk-ant-model-key-0001"},
      {"agent_api_key", "agent-key-0002"},
      {"FREELANCER_API_TOKEN", "market-token-0003"},
      {"SENTRY_DSN", "https://pub@sentry.example/4"},
      {"DATABASE_URL", "postgresql://app:db-pass-0005@db/quorvane"},
      {"COPY_OF_KEY", "agent-key-0002"},        // same value under another name
      {"PGPASSWORD", "db-pass-0005"},            // the database password alone
      {"DSN_AGAIN", "https://pub@sentry.example/4"},
      {"CLAUDE_CODE_ENTRYPOINT", "sdk"},
      {"EMPTY", ""},
  };
  const auto withheld = withheld_values(env, nullptr);
  const auto child = coding_tool_environment(env, withheld);
  for (const char* gone : {"agent_api_key", "FREELANCER_API_TOKEN", "SENTRY_DSN", "DATABASE_URL", "COPY_OF_KEY",
                           "PGPASSWORD", "DSN_AGAIN"}) {
    EXPECT_FALSE(has(child, gone)) << gone;
  }
  EXPECT_EQ(value_of(child, "PATH"), "/usr/bin");
  EXPECT_EQ(value_of(child, "HOME"), "/home/agent");
  EXPECT_EQ(value_of(child, "ANTHROPIC_API_KEY"), "sk-ant-model-key-0001");
  EXPECT_EQ(value_of(child, "EMPTY"), "");
  EXPECT_EQ(value_of(child, "CLAUDE_CODE_ENTRYPOINT"), "cli");
  EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const auto& kv) { return kv.first == "CLAUDE_CODE_ENTRYPOINT"; }),
            1);
}

TEST(ChildEnvironment, SecretsFromDotenvCountAsWell) {
  // A key that stands only in .env is not in the environment but still must not reach the tool.
  testing::TempDir dir;
  testing::write_file(dir / ".env",
                      "AGENT_API_KEY=dotenv-agent-key-7\nDATABASE_URL=postgresql://u:dotenv-db-pass@db/x\n");
  const config::Settings settings = config::Settings::load({}, dir / ".env");
  const config::Environment env = {{"SOME_VAR", "dotenv-agent-key-7"}, {"OTHER", "dotenv-db-pass"}, {"KEEP", "x"}};
  const auto withheld = withheld_values(env, &settings);
  const auto child = coding_tool_environment(env, withheld);
  EXPECT_FALSE(has(child, "SOME_VAR"));
  EXPECT_FALSE(has(child, "OTHER"));
  EXPECT_TRUE(has(child, "KEEP"));
}

TEST(ChildEnvironment, PublishableSecretsIncludeTheModelKeyButNoDefaultsOrShortValues) {
  testing::TempDir dir;
  const config::Settings defaults = config::Settings::load({}, dir / ".env");
  EXPECT_TRUE(publishable_secret_values({}, &defaults).empty());  // the default database URL has no password

  const config::Environment env = {
      {"ANTHROPIC_API_KEY", "sk-ant-model-key-0001"}, {"AGENT_API_KEY", "short"}, {"GH_TOKEN", "gh-token-00000009"}};
  const auto values = publishable_secret_values(env, nullptr);
  EXPECT_NE(std::find(values.begin(), values.end(), "sk-ant-model-key-0001"), values.end());
  EXPECT_NE(std::find(values.begin(), values.end(), "gh-token-00000009"), values.end());
  EXPECT_EQ(std::find(values.begin(), values.end(), "short"), values.end());
}

}  // namespace
}  // namespace quorvane::agent

#include "agent/isolation/child_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quorvane/config/settings.hpp"
#include "support/scoped_env.hpp"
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
      {"LANG", "agent-key-0002"},               // same value under a name that is passed
      {"no_proxy", "db-pass-0005"},             // the database password alone
      {"TERM", "https://pub@sentry.example/4"},
      {"CLAUDE_CODE_ENTRYPOINT", "sdk"},
      {"TZ", ""},
  };
  const auto withheld = withheld_values(env, nullptr);
  const auto child = coding_tool_environment(env, withheld);
  for (const char* gone : {"agent_api_key", "FREELANCER_API_TOKEN", "SENTRY_DSN", "DATABASE_URL", "LANG",
                           "no_proxy", "TERM"}) {
    EXPECT_FALSE(has(child, gone)) << gone;
  }
  EXPECT_EQ(value_of(child, "PATH"), "/usr/bin");
  EXPECT_EQ(value_of(child, "HOME"), "/home/agent");
  EXPECT_EQ(value_of(child, "ANTHROPIC_API_KEY"), "sk-ant-model-key-0001");
  EXPECT_EQ(value_of(child, "TZ"), "");
  EXPECT_EQ(value_of(child, "CLAUDE_CODE_ENTRYPOINT"), "cli");
  EXPECT_EQ(std::count_if(child.begin(), child.end(), [](const auto& kv) { return kv.first == "CLAUDE_CODE_ENTRYPOINT"; }),
            1);
}

TEST(ChildEnvironment, PassesOnlyWhatABuildNeeds) {
  struct Case {
    const char* name;
    bool passed;
  };
  const Case cases[] = {
      {"PATH", true},
      {"HOME", true},
      {"LANG", true},
      {"LC_ALL", true},
      {"LC_CTYPE", true},
      {"TERM", true},
      {"TZ", true},
      {"http_proxy", true},
      {"HTTPS_PROXY", true},
      {"no_proxy", true},
      {"SSL_CERT_FILE", true},
      {"SSL_CERT_DIR", true},
      {"NODE_EXTRA_CA_CERTS", true},
      {"REQUESTS_CA_BUNDLE", true},
      {"ANTHROPIC_API_KEY", true},
      {"ANTHROPIC_BASE_URL", true},
      {"ANTHROPIC_MODEL", true},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", true},
      {"CLAUDE_CODE_USE_BEDROCK", true},
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", true},  // a count, not a token
      {"CLAUDE_CODE_OAUTH_TOKEN", false},
      {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", false},
      {"DISABLE_AUTH_CHECK", false},
      {"ANTHROPIC_AUTH_TOKEN", false},
      {"DISABLE_TELEMETRY", true},
      {"DISABLE_AUTOUPDATER", true},
      {"NOTIFY_SOCKET", false},
      {"WATCHDOG_USEC", false},
      {"WATCHDOG_PID", false},
      {"GH_TOKEN", false},
      {"AWS_SECRET_ACCESS_KEY", false},
      {"DBUS_SESSION_BUS_ADDRESS", false},
      {"SSH_AUTH_SOCK", false},
      {"GH_CONFIG_DIR", false},
      {"PROJECTS_API_URL", false},
      {"LC_", false},
      {"path", false},
  };
  testing::ScopedEnv hook{"QUORVANE_CODING_TOOL_ENV", std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_tool_variable(c.name), c.passed);
    const auto child = coding_tool_environment({{c.name, "some-value"}}, {});
    EXPECT_EQ(has(child, c.name), c.passed);
  }
}

TEST(ChildEnvironment, TestHookNamesMoreVariablesButNoCredential) {
  testing::ScopedEnv hook{"QUORVANE_CODING_TOOL_ENV", "FAKE_CLAUDE_* EXACT_NAME GH_TOKEN"};
  EXPECT_TRUE(is_tool_variable("FAKE_CLAUDE_STDOUT"));
  EXPECT_TRUE(is_tool_variable("EXACT_NAME"));
  EXPECT_FALSE(is_tool_variable("EXACT_NAME_2"));
  EXPECT_FALSE(is_tool_variable("FAKE_GH_STDOUT"));
  const auto child = coding_tool_environment({{"GH_TOKEN", "gh-token-1"}, {"FAKE_CLAUDE_STDOUT", "gh-token-1"}},
                                             {"gh-token-1"});
  EXPECT_TRUE(child.size() == 1 && child.front().first == "CLAUDE_CODE_ENTRYPOINT");
}

TEST(ChildEnvironment, SecretsFromDotenvCountAsWell) {
  // A key that stands only in .env is not in the environment but still must not reach the tool.
  testing::TempDir dir;
  testing::write_file(dir / ".env",
                      "AGENT_API_KEY=dotenv-agent-key-7\nDATABASE_URL=postgresql://u:dotenv-db-pass@db/x\n");
  const config::Settings settings = config::Settings::load({}, dir / ".env");
  const config::Environment env = {{"LANG", "dotenv-agent-key-7"}, {"https_proxy", "dotenv-db-pass"}, {"TERM", "x"}};
  const auto withheld = withheld_values(env, &settings);
  const auto child = coding_tool_environment(env, withheld);
  EXPECT_FALSE(has(child, "LANG"));
  EXPECT_FALSE(has(child, "https_proxy"));
  EXPECT_TRUE(has(child, "TERM"));
}

// Whichever way a secret setting is given, its value counts the same: the settings record holds
// every one the environment would.
TEST(ChildEnvironment, EverySecretSettingCountsFromDotenvAsFromTheEnvironment) {
  testing::TempDir dir;
  int checked = 0;
  for (const auto key : config::SETTING_KEYS) {
    if (!is_withheld_variable(key)) continue;
    SCOPED_TRACE(key);
    const std::string value = "https://user:pw-" + std::string(key) + "@host.example/x";
    testing::write_file(dir / ".env", std::string(key) + "='" + value + "'\n");
    const config::Settings settings = config::Settings::load({}, dir / ".env");
    const auto from_environment = withheld_values({{std::string(key), value}}, nullptr);
    EXPECT_FALSE(from_environment.empty());
    EXPECT_EQ(withheld_values({}, &settings), from_environment);
    ++checked;
  }
  EXPECT_GE(checked, 10);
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

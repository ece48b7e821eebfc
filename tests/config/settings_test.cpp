#include "quorvane/config/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/capture_sink.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::config {
namespace {

class SettingsLoad : public ::testing::Test {
 protected:
  Settings load(const Environment& env, const std::string& dotenv = "") {
    std::filesystem::remove(dir_ / ".env");
    if (!dotenv.empty()) testing::write_file(dir_ / ".env", dotenv);
    return Settings::load(env, dir_ / ".env");
  }
  testing::TempDir dir_;
};

TEST_F(SettingsLoad, NothingConfiguredGivesDefaults) {
  const Settings s = load({});
  EXPECT_EQ(s.database_url, "postgresql://quorvane@localhost:5432/quorvane");
  EXPECT_EQ(s.requirements_database_url, "postgresql://quorvane@localhost:5432/db_requirement");
  EXPECT_EQ(s.projects_api_url, "https://projects.quorvane.io");
  EXPECT_EQ(s.ws_url, "wss://projects.quorvane.io/ws/agent");
  EXPECT_EQ(s.sentry_org_slug, "sentry");
  EXPECT_EQ(s.intake_upload_dir, "/opt/quorvane/uploads/intake");
  EXPECT_EQ(s.freelancer_user_id, UserId{std::int64_t{0}});
  EXPECT_EQ(s.signnow_template_id.size(), 40u);
  EXPECT_TRUE(std::all_of(s.signnow_template_id.begin(), s.signnow_template_id.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  // No credential is built in.
  for (const auto* secret : {&s.anthropic_api_key, &s.freelancer_api_token, &s.github_token, &s.agent_api_key,
                             &s.google_oauth_client_secret, &s.signnow_api_key, &s.sentry_dsn,
                             &s.sentry_auth_token, &s.resend_api_key}) {
    EXPECT_EQ(*secret, "");
  }
}

TEST_F(SettingsLoad, BuildSandboxIsEmptyUnlessConfigured) {
  EXPECT_EQ(load({}).build_sandbox, "");
  EXPECT_EQ(load({{"BUILD_SANDBOX", "off"}}).build_sandbox, "off");
  EXPECT_EQ(load({}, "build_sandbox=bwrap\n").build_sandbox, "bwrap");
  EXPECT_EQ(load({{"build_sandbox", "off"}}, "BUILD_SANDBOX=bwrap\n").build_sandbox, "off");
  EXPECT_EQ(SETTING_KEYS[25], "build_sandbox");
}

TEST_F(SettingsLoad, BuildEgressIsOpenUnlessConfigured) {
  EXPECT_EQ(load({}).build_egress, "open");
  EXPECT_EQ(load({{"BUILD_EGRESS", "none"}}).build_egress, "none");
  EXPECT_EQ(load({}, "build_egress_allow=pypi.org\n").build_egress_allow, "pypi.org");
  EXPECT_EQ(SETTING_KEYS[33], "build_egress");
  EXPECT_EQ(SETTING_KEYS[34], "build_egress_allow");
}

TEST_F(SettingsLoad, SkillQueueIsLocalUnlessConfigured) {
  EXPECT_EQ(load({}).skill_queue, "local");
  EXPECT_EQ(load({{"SKILL_QUEUE", "postgres"}}).skill_queue, "postgres");
  EXPECT_EQ(load({}, "skill_queue=postgres\ninstance_id=box-2\n").instance_id, "box-2");
  EXPECT_EQ(load({}).instance_id, "");
  EXPECT_EQ(SETTING_KEYS[30], "skill_queue");
  EXPECT_EQ(SETTING_KEYS[31], "instance_id");
}

TEST_F(SettingsLoad, GateAndBudgetKeysHaveTheirDefaults) {
  const auto none = load({});
  EXPECT_EQ(none.publish_gate, "tests");
  EXPECT_EQ(none.build_repair_rounds, "2");
  EXPECT_EQ(none.daily_budget_usd, "");
  EXPECT_EQ(none.build_budget_usd, "");
  const auto set = load({{"PUBLISH_GATE", "warn"}, {"daily_budget_usd", "5"}}, "BUILD_REPAIR_ROUNDS=0\nbuild_budget_usd=1.5\n");
  EXPECT_EQ(set.publish_gate, "warn");
  EXPECT_EQ(set.build_repair_rounds, "0");
  EXPECT_EQ(set.daily_budget_usd, "5");
  EXPECT_EQ(set.build_budget_usd, "1.5");
  EXPECT_EQ(SETTING_KEYS[29], "build_budget_usd");
  EXPECT_EQ(none.build_disk_max_mb, "4096");
  EXPECT_EQ(load({{"BUILD_DISK_MAX_MB", "512"}}).build_disk_max_mb, "512");
  EXPECT_EQ(SETTING_KEYS[32], "build_disk_max_mb");
}

TEST_F(SettingsLoad, EnvironmentNamesMatchWithoutRegardToCase) {
  struct Case {
    const char* name;
    std::string variable;
  };
  for (const Case& c :
       {Case{"upper", "SENTRY_DSN"}, Case{"lower", "sentry_dsn"}, Case{"mixed", "Sentry_Dsn"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load({{c.variable, "https://k@sentry.example/1"}}).sentry_dsn, "https://k@sentry.example/1");
  }
}

TEST_F(SettingsLoad, DotenvNamesMatchWithoutRegardToCase) {
  const Settings s = load({}, "Ws_Url=wss://from-file/ws/agent\nsentry_ORG_slug=acme\n");
  EXPECT_EQ(s.ws_url, "wss://from-file/ws/agent");
  EXPECT_EQ(s.sentry_org_slug, "acme");
}

TEST_F(SettingsLoad, EnvironmentBeatsDotenvWhichBeatsDefault) {
  const Settings s = load({{"WS_URL", "wss://from-env/ws/agent"}},
                          "WS_URL=wss://from-file/ws/agent\nPROJECTS_API_URL=https://file.example\n");
  EXPECT_EQ(s.ws_url, "wss://from-env/ws/agent");
  EXPECT_EQ(s.projects_api_url, "https://file.example");
  EXPECT_EQ(s.signnow_api_base_url, "https://api.signnow.com");
}

TEST_F(SettingsLoad, PresentButEmptyBeatsDefault) {
  EXPECT_EQ(load({{"SENTRY_ORG_SLUG", ""}}).sentry_org_slug, "");
  EXPECT_EQ(load({}, "SENTRY_ORG_SLUG=\n").sentry_org_slug, "");
  // An empty environment value also hides a .env value.
  EXPECT_EQ(load({{"sentry_org_slug", ""}}, "SENTRY_ORG_SLUG=acme\n").sentry_org_slug, "");
}

TEST_F(SettingsLoad, BareDotenvKeyLeavesTheDefault) {
  EXPECT_EQ(load({}, "SENTRY_ORG_SLUG\n").sentry_org_slug, "sentry");
}

TEST_F(SettingsLoad, UserIdDigitsStayText) {
  EXPECT_EQ(load({}, "FREELANCER_USER_ID=12345\n").freelancer_user_id, UserId{std::string("12345")});
  EXPECT_EQ(load({{"freelancer_user_id", "007"}}).freelancer_user_id, UserId{std::string("007")});
  EXPECT_EQ(load({}).freelancer_user_id, UserId{std::int64_t{0}});
}

TEST_F(SettingsLoad, UnknownKeysAreIgnoredSilently) {
  testing::ScopedCapture capture;
  const Settings s = load({{"NOT_A_SETTING", "x"}, {"DATABASE_URLX", "y"}}, "OTHER_KEY=1\nsentry=2\n");
  EXPECT_EQ(s.database_url, "postgresql://quorvane@localhost:5432/quorvane");
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(SettingsLoad, LaterOfTwoSpellingsWins) {
  EXPECT_EQ(load({{"SENTRY_ORG_SLUG", "first"}, {"sentry_org_slug", "second"}}).sentry_org_slug, "second");
}

TEST_F(SettingsLoad, UnparsableStatementIsSkippedWithAWarning) {
  testing::ScopedCapture capture;
  const Settings s = load({}, "SENTRY_ORG_SLUG=\"open\n\nWS_URL=wss://ok/ws/agent\n");
  EXPECT_EQ(s.ws_url, "wss://ok/ws/agent");
  EXPECT_EQ(s.sentry_org_slug, "sentry");
  EXPECT_EQ(capture->messages("shared.config"),
            std::vector<std::string>{"Skipped a .env statement that could not be parsed at line 1"});
}

TEST_F(SettingsLoad, DotenvThatIsNotUtf8FailsTheBuild) {
  try {
    load({}, "WS_URL=ok\nSENTRY_ORG_SLUG=\xFF\n");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("line 2 is not valid UTF-8"), std::string::npos) << e.what();
  }
}

TEST_F(SettingsLoad, DescribeTellsEachSource) {
  testing::write_file(dir_ / ".env", "WS_URL=wss://file/ws/agent\n");
  const auto entries = describe({{"github_token", "t"}}, dir_ / ".env");
  ASSERT_EQ(entries.size(), SETTING_KEYS.size());
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].key, SETTING_KEYS[i]);
  auto source_of = [&](std::string_view key) {
    return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; })->source;
  };
  EXPECT_EQ(source_of("github_token"), Source::environment);
  EXPECT_EQ(source_of("ws_url"), Source::dotenv);
  EXPECT_EQ(source_of("database_url"), Source::fallback);
}

// Every text key reads back the field it fills; the one number and unknown keys have no text.
TEST_F(SettingsLoad, TextValueIsTheKeysOwnField) {
  Environment env;
  for (const auto key : SETTING_KEYS) env.emplace_back(std::string(key), "value of " + std::string(key));
  const Settings s = load(env);
  EXPECT_EQ(s.text_value("github_token"), &s.github_token);
  for (const auto key : SETTING_KEYS) {
    SCOPED_TRACE(key);
    const std::string* value = s.text_value(key);
    if (key == "freelancer_user_id") {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, "value of " + std::string(key));
    }
  }
  EXPECT_EQ(s.text_value("GITHUB_TOKEN"), nullptr);
  EXPECT_EQ(s.text_value("no_such_key"), nullptr);
}

// The constructor reads the real process environment and ./.env, and leaves the environment as it was.
TEST(SettingsProcess, ReadsEnvironmentAndWorkingDirectoryWithoutChangingTheEnvironment) {
  testing::TempDir dir;
  testing::write_file(dir / ".env", "SENTRY_DSN=https://k@dotenv.example/1\nsentry_org_slug=from-file\n");
  const auto previous = std::filesystem::current_path();
  ::unsetenv("SENTRY_DSN");
  ::setenv("SIGNNOW_API_BASE_URL", "https://signnow.test", 1);
  std::filesystem::current_path(dir.path());
  const Settings s;
  std::filesystem::current_path(previous);
  ::unsetenv("SIGNNOW_API_BASE_URL");
  EXPECT_EQ(s.sentry_dsn, "https://k@dotenv.example/1");
  EXPECT_EQ(s.sentry_org_slug, "from-file");
  EXPECT_EQ(s.signnow_api_base_url, "https://signnow.test");
  EXPECT_EQ(std::getenv("SENTRY_DSN"), nullptr);
}

TEST(SettingsProcess, SharedInstanceIsBuiltOnceEvenFromTwoThreads) {
  ::setenv("INTAKE_UPLOAD_DIR", "/srv/intake-first", 1);
  const Settings* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = &get_settings(); });
  std::thread b([&] { seen[1] = &get_settings(); });
  a.join();
  b.join();
  ::setenv("INTAKE_UPLOAD_DIR", "/srv/intake-later", 1);
  const Settings& later = get_settings();
  ::unsetenv("INTAKE_UPLOAD_DIR");
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &later);
  EXPECT_EQ(later.intake_upload_dir, "/srv/intake-first");
}

TEST(BidTexts, TypographicCharactersAndShape) {
  const std::string closing(BID_CLOSING);
  EXPECT_EQ(std::count(closing.begin(), closing.end(), '\n'), 2);
  EXPECT_TRUE(closing.ends_with("\xE2\x80\x94 Tesvira"));
  EXPECT_NE(closing.find("profile on Freelancer.com. A great"), std::string::npos);
  for (std::string_view text : {BID_INTRO, BID_CLOSING}) {
    EXPECT_EQ(text.find('\''), std::string_view::npos);
    EXPECT_EQ(text.find(" - "), std::string_view::npos);
  }
  EXPECT_TRUE(
      BID_INTRO.starts_with("Hi, I\xE2\x80\x99m Tesvira \xE2\x80\x94 I\xE2\x80\x99ve spent 20+ years"));
  EXPECT_EQ(BID_INTRO.find('\n'), std::string_view::npos);
  EXPECT_EQ(BID_PERIOD_DAYS, 1);
}

}  // namespace
}  // namespace quorvane::config

// The agent's environment list is the one the operator reads: the guide's table and the example
// environment file follow it.
#include "agent/home/environment.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <cctype>

#include "quorvane/config/settings.hpp"
#include "quorvane/config/test_hooks.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

// The names in the first column of the guide's table that follows `intro`.
std::set<std::string> guide_names(const std::string& intro = "Read by the agent directly from the process environment",
                                  const std::string& header = "| variable |") {
  const std::string guide = testing::read_file(QUORVANE_SOURCE_DIR "/docs/operator-guide.md");
  const auto start = guide.find(intro);
  EXPECT_NE(start, std::string::npos) << intro;
  const auto end = guide.find("\n\n", guide.find(header, start));
  std::set<std::string> names;
  const std::string table = guide.substr(start, end - start);
  const std::regex row(R"(\n\| (`[A-Z_]+`(?:, `[A-Z_]+`)*) \|)");
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    const std::string cell = (*it)[1];
    const std::regex name("`([A-Z_]+)`");
    for (auto n = std::sregex_iterator(cell.begin(), cell.end(), name); n != std::sregex_iterator(); ++n)
      names.insert((*n)[1]);
  }
  return names;
}

TEST(Environment, GuideAndExampleFileFollowTheList) {
  const std::set<std::string> guide = guide_names();
  // Set by systemd, the system or the test harness, not the agent's own.
  const std::set<std::string> others = {"SSL_CERT_FILE", "SSL_CERT_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                                        "PATH",          "HOME",         "QUORVANE_CLOCK_START"};
  std::set<std::string> listed;
  for (const auto& variable : agent_environment()) {
    listed.insert(std::string(variable.name));
    EXPECT_TRUE(guide.contains(std::string(variable.name))) << variable.name << " is missing from the guide";
  }
  for (const auto& name : guide)
    EXPECT_TRUE(listed.contains(name) || others.contains(name)) << name << " is in the guide but not in the list";

  // The required keys are in the example file an operator copies.
  const std::string example = testing::read_file(QUORVANE_SOURCE_DIR "/deploy/agent.env.example");
  for (const char* required : {"ANTHROPIC_API_KEY", "AGENT_API_KEY"})
    EXPECT_NE(example.find(std::string("\n") + required + "="), std::string::npos) << required;
}

// Every setting is documented where an operator sets it: the guide's table of the settings the agent
// reads is the agent's list, and the guide and the example environment file name every settings key.
// The example sets no test hook, so that a service started from it does not warn.
TEST(Environment, EverySettingIsDocumentedWhereItIsSet) {
  std::set<std::string> listed;
  for (const auto& setting : agent_settings()) listed.insert(std::string(setting.name));
  EXPECT_EQ(guide_names("The agent uses these:", "| setting |"), listed);

  const std::string guide = testing::read_file(QUORVANE_SOURCE_DIR "/docs/operator-guide.md");
  const std::string example = testing::read_file(QUORVANE_SOURCE_DIR "/deploy/agent.env.example");
  for (const auto key : config::SETTING_KEYS) {
    std::string upper(key);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(guide.find("`" + upper + "`"), std::string::npos) << upper << " is not in the guide";
    EXPECT_TRUE(example.find("\n" + upper + "=") != std::string::npos ||
                example.find("\n#" + upper + "=") != std::string::npos)
        << upper << " is not in the example environment file";
  }
  for (const auto hook : config::TEST_HOOKS)
    EXPECT_EQ(example.find("\n" + std::string(hook) + "="), std::string::npos) << hook << " is set in the example";
}

TEST(Environment, SetValueEvenEmptyElseTheFallback) {
  testing::ScopedEnv unset{"PROJECTS_API_URL", std::nullopt};
  EXPECT_EQ(environment_or_fallback("PROJECTS_API_URL"), "https://projects.quorvane.io");
  EXPECT_FALSE(environment_value("PROJECTS_API_URL"));
  {
    testing::ScopedEnv set{"PROJECTS_API_URL", "http://127.0.0.1:9"};
    EXPECT_EQ(environment_or_fallback("PROJECTS_API_URL"), "http://127.0.0.1:9");
  }
  testing::ScopedEnv empty{"AGENT_API_KEY", ""};
  EXPECT_EQ(environment_value("AGENT_API_KEY"), "");
  EXPECT_EQ(environment_or_fallback("NOT_IN_THE_LIST"), "");
}

}  // namespace
}  // namespace quorvane::agent

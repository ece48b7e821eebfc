#include "agent/home/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace quorvane::agent {
namespace {

using testing::ScopedEnv;

// Each location comes from the first that names it: the environment, the build, the program's place.
TEST(Paths, EachLocationComesFromTheFirstSourceThatNamesIt) {
  struct Case {
    const char* name;
    std::optional<std::string> state_env, skill_env;
    std::string built_state, built_skill;
    const char* base_dir;
    const char* skill_file;
  };
  const std::optional<std::string> unset;
  const std::vector<Case> cases = {
      {"nothing named: beside the program", unset, unset, "", "", "/opt/q/agent", "/opt/q/skill.md"},
      {"the build's", unset, unset, "/var/lib/q/agent", "/etc/q/skill.md", "/var/lib/q/agent", "/etc/q/skill.md"},
      {"the build's state, skill list beside it", unset, unset, "/var/lib/q/agent", "", "/var/lib/q/agent",
       "/var/lib/q/skill.md"},
      {"the environment over the build", "/srv/a/", "/srv/list.md", "/var/lib/q/agent", "/etc/q/skill.md", "/srv/a",
       "/srv/list.md"},
      {"each on its own", "/srv/a", unset, "/var/lib/q/agent", "/etc/q/skill.md", "/srv/a", "/etc/q/skill.md"},
      {"normalised", "/srv/x/../a/.", "//srv//list.md", "", "", "/srv/a", "/srv/list.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const Paths p = Paths::resolve({c.state_env, c.skill_env, c.built_state, c.built_skill, [&] {
                                      ++asked;
                                      return std::filesystem::path("/opt/q/agent");
                                    }});
    EXPECT_EQ(p.base_dir, c.base_dir);
    EXPECT_EQ(p.skill_file, c.skill_file);
    EXPECT_EQ(p.state_file, std::filesystem::path(c.base_dir) / "state.json");
    EXPECT_EQ(p.projects_dir, std::filesystem::path(c.base_dir) / "projects");
    // The program's place is looked up only when nothing else names the directory.
    EXPECT_EQ(asked, c.state_env || !c.built_state.empty() ? 0 : 1);
  }
}

TEST(Paths, ARelativeOrEmptyLocationIsRefused) {
  const auto here = [] { return std::filesystem::path("/opt/q/agent"); };
  const std::optional<std::string> unset;
  struct Case {
    PathSettings settings;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"state", unset, "", "", here}, "QUORVANE_STATE_DIR must be an absolute path, not \"state\""},
      {{"", unset, "", "", here}, "QUORVANE_STATE_DIR must be an absolute path, not \"\""},
      {{unset, "skill.md", "", "", here}, "QUORVANE_SKILL_FILE must be an absolute path, not \"skill.md\""},
      {{unset, "", "/var/lib/q", "", here}, "QUORVANE_SKILL_FILE must be an absolute path, not \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Paths::resolve(c.settings);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// This test program's build names no locations: the environment, else the program's own directory.
TEST(Paths, TheProcessEnvironmentNamesTheAgentDirectory) {
  const auto own_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  {
    ScopedEnv state{"QUORVANE_STATE_DIR", std::nullopt};
    ScopedEnv skill{"QUORVANE_SKILL_FILE", std::nullopt};
    EXPECT_EQ(Paths::from_environment().base_dir, own_dir);
    EXPECT_EQ(Paths::from_environment().skill_file, own_dir.parent_path() / "skill.md");
  }
  ScopedEnv state{"QUORVANE_STATE_DIR", "/var/lib/elsewhere/agent"};
  ScopedEnv skill{"QUORVANE_SKILL_FILE", "/etc/elsewhere/skills.md"};
  EXPECT_EQ(Paths::from_environment().state_file, "/var/lib/elsewhere/agent/state.json");
  EXPECT_EQ(Paths::from_environment().skill_file, "/etc/elsewhere/skills.md");
}

}  // namespace
}  // namespace quorvane::agent

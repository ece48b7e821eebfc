#include "agent/home/skills.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Skills, ReadingRules) {
  struct Case { const char* name; std::string text; std::vector<std::string> expected; };
  const Case cases[] = {
      {"first full stop only", "3. Node.js", {"Node.js"}},
      {"no number", "Node.js", {"js"}},
      {"number with a dot", "1.5. Kotlin", {"5. Kotlin"}},
      {"heading", "## 2. Databases", {"Databases"}},
      {"no full stop", "Title\n- Go\n\n   \n", {}},
      {"nothing after the dot", "4.\n5.   \n6. Rust", {"Rust"}},
      {"surrounding white space", "  7.\tGo  ", {"Go"}},
      {"unicode white space", "8.\u00a0Elixir\u3000", {"Elixir"}},
      {"duplicates kept", "1. Go\n2. Go", {"Go", "Go"}},
      {"CR LF", "1. Go\r\n2. Rust\r\n", {"Go", "Rust"}},
      {"lone CR", "1. Go\r2. Rust", {"Go", "Rust"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_skills(c.text), c.expected);
  }
}

TEST(Skills, LoadRejectsMissingAndNonUtf8Files) {
  TempDir dir;
  EXPECT_THROW(load_skills(dir / "skill.md"), FileError);
  write_file(dir / "skill.md", "1. Caf\xe9");
  EXPECT_THROW(load_skills(dir / "skill.md"), FileError);
  write_file(dir / "skill.md", "1. Go\n2. C++\n");
  EXPECT_EQ(load_skills(dir / "skill.md"), (std::vector<std::string>{"Go", "C++"}));
}

// Present but unreadable: the read error with its cause, never an empty list or a fresh record.
TEST(SkillsAndState, UnreadableFilesAreErrorsWithTheirCause) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> load;
  };
  const Case cases[] = {
      {"skill.md", [](const std::filesystem::path& p) { load_skills(p); }},
      {"state.json", [](const std::filesystem::path& p) { load_state(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / c.name;
    std::filesystem::create_directory(path);
    write_file(path / "inside", "1. Go\n");
    try {
      c.load(path);
      ADD_FAILURE() << "a directory was read as a file";
    } catch (const FileError& e) {
      EXPECT_EQ(std::string(e.what()), path.string() + ": cannot read: Is a directory");
    }
  }
}

TEST(State, NextSkillSkipsCompletedAndFailed) {
  BuildState state = fresh_state();
  const std::vector<std::string> skills{"Go", "Rust", "Go", "Zig"};
  EXPECT_EQ(get_next_skill(skills, state), "Go");
  state["in_progress"] = "Go";
  EXPECT_EQ(get_next_skill(skills, state), "Go");  // in_progress plays no part
  record_outcome(state, "Go", true);
  EXPECT_TRUE(state["in_progress"].is_null());
  EXPECT_EQ(get_next_skill(skills, state), "Rust");
  record_outcome(state, "Rust", false);
  EXPECT_EQ(get_next_skill(skills, state), "Zig");  // the duplicate Go counts as done
  state["failed"].push_back("Zig");
  state["completed"].push_back("Zig");
  EXPECT_EQ(get_next_skill(skills, state), std::nullopt);
  EXPECT_EQ(get_next_skill({}, fresh_state()), std::nullopt);
  EXPECT_EQ(get_next_skill({"go"}, state), "go");  // case-sensitive
}

}  // namespace
}  // namespace quorvane::agent

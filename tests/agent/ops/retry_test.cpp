/*
 * Exercises putting built or failed skills back to pending by editing the saved state. The fixture
 * writes a skill list and a state file, runs the retry with captured output, and the tests then
 * read the file back, either parsed or byte for byte. A retry removes a skill from the lists that
 * mark it as done or failed, so the normal choice of the next skill picks it up again. Refused
 * requests must leave the file as it was.
 */
#include "agent/ops/retry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "agent/home/instance_lock.hpp"
#include "agent/home/skills.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths.base_dir);
    testing::write_file(paths.skill_file, "1. Go\n2. Rust\n3. Zig\n");
    // Go is in both lists, Rust is failed twice, and "x" is a key the agent does not define:
    // together they show what a retry removes and what it must carry over.
    testing::write_file(paths.state_file,
                        R"({"completed": ["Go", "Zig"], "failed": ["Rust", "Go", "Rust"], "in_progress": null, "x": 1})");
  }
  int retry(const std::vector<std::string>& skills, bool all_failed = false) {
    // Both streams are emptied first, so a test that retries twice sees only the last run's
    // messages.
    out.str({});
    err.str({});
    return retry_skills(paths, skills, all_failed, out, err);
  }

  testing::TempDir dir{"retry"};
  // Members are initialised in declaration order, so dir has to stay above paths.
  Paths paths = Paths::from_base_dir(dir.path() / "agent");
  std::ostringstream out, err;
};

TEST_F(Retry, NamedSkillsLeaveBothListsOtherEntriesAndKeysStay) {
  ASSERT_EQ(retry({"Go"}), 0) << err.str();
  const BuildState state = load_state(paths.state_file);
  EXPECT_EQ(state["completed"], Json::array({"Zig"}));
  // Rust was not named, so even its duplicate entry is kept.
  EXPECT_EQ(state["failed"], Json::array({"Rust", "Rust"}));
  EXPECT_EQ(state["x"], 1);
  // Go is in neither list now and comes first in the skill list, ahead of the still failed Rust.
  EXPECT_EQ(get_next_skill({"Go", "Rust", "Zig"}, state), "Go");
  EXPECT_FALSE(fs::exists(paths.state_file.string() + ".tmp"));
}

// A completed skill that was not published goes back to pending without its reason.
TEST_F(Retry, UnpublishedReasonGoesWithTheSkill) {
  testing::write_file(paths.state_file, R"({"completed": ["Go", "Zig"], "failed": [], "in_progress": null,)"
                                        R"( "unpublished": {"Go": "gh repo create failed: HTTP 500", "Zig": "GitHub push failed"}})");
  ASSERT_EQ(retry({"Go"}), 0) << err.str();
  const BuildState state = load_state(paths.state_file);
  EXPECT_EQ(state["unpublished"], (Json{{"Zig", "GitHub push failed"}}));
  // Zig held the last remaining reason, so the whole "unpublished" key goes rather than staying as
  // an empty object.
  ASSERT_EQ(retry({"Zig"}), 0) << err.str();
  EXPECT_FALSE(load_state(paths.state_file).contains("unpublished"));
}

TEST_F(Retry, EveryFailedSkillAndThenNothingLeft) {
  // The failed list names Rust twice and Go once; all three entries go, and Go leaves the
  // completed list as well.
  ASSERT_EQ(retry({}, true), 0) << err.str();
  const BuildState state = load_state(paths.state_file);
  EXPECT_EQ(state["failed"], Json::array());
  EXPECT_EQ(state["completed"], Json::array({"Zig"}));  // Go was failed too
  const std::string saved = testing::read_file(paths.state_file);
  EXPECT_EQ(retry({}, true), 0);
  EXPECT_NE(out.str().find("No failed skills to retry."), std::string::npos);
  // Having nothing to retry is a success, and the file stays identical byte for byte.
  EXPECT_EQ(testing::read_file(paths.state_file), saved);
}

TEST_F(Retry, RefusedAsAWholeWithoutWritingAnything) {
  const std::string before = testing::read_file(paths.state_file);
  // Go alone would be accepted, but one unknown name refuses the whole request, so Go is not
  // retried either.
  EXPECT_EQ(retry({"Go", "Kotlin"}), 1);
  EXPECT_NE(err.str().find("\"Kotlin\" is neither failed nor completed"), std::string::npos) << err.str();
  EXPECT_EQ(testing::read_file(paths.state_file), before);

  // The lock is held until the test ends, so the same request for Go that succeeds elsewhere is
  // now refused.
  const auto lock = InstanceLock::try_acquire(lock_file_for(paths.state_file));
  ASSERT_TRUE(lock);
  EXPECT_EQ(retry({"Go"}), 1);
  EXPECT_NE(err.str().find("stop the service first"), std::string::npos) << err.str();
  EXPECT_EQ(testing::read_file(paths.state_file), before);
}

}  // namespace
}  // namespace quorvane::agent

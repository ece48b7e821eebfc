// The user a root agent's builds run as: one of its own, or no build at all.
#include "agent/ops/check_build_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/isolation/build_user.hpp"

namespace quorvane::agent {
namespace {

// The names that work depend on the accounts of the machine running the test:
// quorvane-build-no-such-instance must not exist there, while nobody and root must, or the lookup
// would report a different problem.
TEST(BuildUser, OnlyAUserOfItsOwnWillDo) {
  // An empty instance adds nothing, not even the hyphen; "host-a" is joined on with one, so each
  // instance gets a user of its own.
  EXPECT_EQ(build_user_name(""), "quorvane-build");
  EXPECT_EQ(build_user_name("host-a"), "quorvane-build-host-a");

  const auto missing = find_build_user("quorvane-build-no-such-instance");
  EXPECT_FALSE(missing.user);
  EXPECT_EQ(missing.problem,
            "the build user quorvane-build-no-such-instance does not exist: useradd --system --user-group "
            "--no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin quorvane-build-no-such-instance");
  // nobody's processes could read the build's environment; root's build would be root.
  for (const char* shared : {"nobody", "root"}) {
    SCOPED_TRACE(shared);
    const auto found = find_build_user(shared);
    EXPECT_FALSE(found.user);
    EXPECT_NE(found.problem.find("shares its uid or group"), std::string::npos) << found.problem;
  }
}

TEST(BuildUser, CheckFailsWithTheLineThatCreatesItAndSaysNothingWhereNoneIsNeeded) {
  // Two ways to need no line: a false first argument, or the user setting "off" even when that
  // argument is true.
  EXPECT_FALSE(check_build_user(false, ""));
  EXPECT_FALSE(check_build_user(true, "off"));
  const auto line = check_build_user(true, "");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->name, "build user");
  // The expected verdict follows the machine. getpwnam returns static storage that a later lookup
  // may overwrite, so pw is fetched after the check has run.
  if (const passwd* pw = ::getpwnam("quorvane-build"); pw && ::geteuid() != pw->pw_uid) {
    EXPECT_EQ(line->verdict, CheckResult::Verdict::ok) << line->detail;
    EXPECT_EQ(line->detail, "builds run as quorvane-build (uid " + std::to_string(pw->pw_uid) + ", gid " +
                                std::to_string(pw->pw_gid) + ")");
  } else {
    EXPECT_EQ(line->verdict, CheckResult::Verdict::fail);
    EXPECT_NE(line->detail.find("useradd --system"), std::string::npos) << line->detail;
  }
}

}  // namespace
}  // namespace quorvane::agent

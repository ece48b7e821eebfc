#include "quorvane/db/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "pg_fixture.hpp"
#include "support/shell.hpp"

namespace quorvane::db {
namespace {

class CliTest : public testing::PgTest {
 protected:
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome run(Pool& pool, std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    int status = run_command(args, pool, out, err);
    return {status, out.str(), err.str()};
  }
  static std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(CliTest, CheckThenCreateThenCheckAgain) {
  // The test server trusts every login, so a password in the URL is accepted and must stay hidden.
  auto with_password = url();
  with_password.replace(with_password.find("@"), 1, ":pa55-word@");
  Pool pool(with_password);

  auto before = run(pool, {"check"});
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.out.find("server version: "), std::string::npos);
  EXPECT_EQ(count_of(before.out, ": missing\n"), 26u);
  EXPECT_NE(before.out.find("0 of 26 tables present"), std::string::npos);

  auto created = run(pool, {"create-tables"});
  EXPECT_EQ(created.status, 0);
  EXPECT_NE(created.out.find("created table customers\n"), std::string::npos);
  EXPECT_NE(created.out.find("created index ix_oss_repo_issue\n"), std::string::npos);
  // The platform's 26 and the fleet's skill queue with its cost table.
  EXPECT_EQ(count_of(created.out, "created table "), 30u);
  EXPECT_NE(created.out.find("created table skill_queue\n"), std::string::npos);
  EXPECT_NE(created.out.find("created table skill_queue_costs\n"), std::string::npos);
  EXPECT_EQ(count_of(created.out, "created type "), 13u);

  auto again = run(pool, {"create-tables"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "nothing to create: the schema is complete\n");

  auto after = run(pool, {"check"});
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(count_of(after.out, ": present\n"), 26u);
  EXPECT_NE(after.out.find(":***@"), std::string::npos);
  for (const auto* o : {&before, &created, &again, &after}) {
    EXPECT_EQ((o->out + o->err).find("pa55-word"), std::string::npos);
  }
}

TEST_F(CliTest, UsageAndConnectionErrors) {
  Pool unreachable("postgresql://quorvane:pa55-word@127.0.0.1:1/none");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_contains;
  };
  const std::vector<Case> cases = {
      {{}, 2, "usage: quorvane-db"},
      {{"drop-everything"}, 2, "usage: quorvane-db"},
      {{"check", "extra"}, 2, "usage: quorvane-db"},
      {{"check"}, 1, "cannot connect"},
      {{"create-tables"}, 1, "cannot connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    auto o = run(unreachable, c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.err_contains), std::string::npos) << o.err;
    EXPECT_EQ((o.out + o.err).find("pa55-word"), std::string::npos);
  }
}

// The built command, reading database_url from the settings through the process-wide pool.
TEST_F(CliTest, CommandUsesTheSettingsDatabaseUrl) {
  auto with_password = url();
  with_password.replace(with_password.find("@"), 1, ":pa55-word@");
  ASSERT_EQ(::setenv("DATABASE_URL", with_password.c_str(), 1), 0);
  auto run_command_line = [](const std::string& args) {
    auto result = quorvane::testing::run_shell(std::string(QUORVANE_DB_COMMAND) + " " + args + " 2>&1");
    return std::make_pair(result.status, std::move(result.output));
  };
  auto [created_status, created] = run_command_line("create-tables");
  EXPECT_EQ(created_status, 0) << created;
  EXPECT_EQ(count_of(created, "created table "), 30u);
  auto [check_status, check] = run_command_line("check");
  EXPECT_EQ(check_status, 0) << check;
  EXPECT_EQ(count_of(check, ": present\n"), 26u);
  EXPECT_EQ((created + check).find("pa55-word"), std::string::npos);
  ::unsetenv("DATABASE_URL");
}

}  // namespace
}  // namespace quorvane::db

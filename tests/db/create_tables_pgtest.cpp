#include "quorvane/db/create_tables.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "pg_fixture.hpp"

namespace quorvane::db {
namespace {

class CreateTablesTest : public testing::PgTest {
 protected:
  // Every object of the test schema, with its definition, to compare before and after a rerun.
  std::vector<std::string> catalog() {
    std::vector<std::string> out;
    auto add = [&](const Rows& rows) {
      for (const auto& row : rows.rows) {
        std::string line;
        for (const auto& v : row) line += v.value_or("NULL") + "|";
        out.push_back(line);
      }
    };
    add(sql("SELECT t.typname, e.enumsortorder::text, e.enumlabel FROM pg_type t "
            "JOIN pg_namespace n ON n.oid = t.typnamespace JOIN pg_enum e ON e.enumtypid = t.oid "
            "WHERE n.nspname = current_schema() ORDER BY 1, 2"));
    add(sql("SELECT table_name, column_name, data_type, is_nullable, column_default, "
            "character_maximum_length::text FROM information_schema.columns "
            "WHERE table_schema = current_schema() ORDER BY 1, 2"));
    add(sql("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() ORDER BY 1"));
    add(sql("SELECT conname, pg_get_constraintdef(c.oid) FROM pg_constraint c "
            "JOIN pg_namespace n ON n.oid = c.connamespace WHERE n.nspname = current_schema() ORDER BY 1"));
    return out;
  }

  std::size_t count(const std::string& statement) {
    return std::stoul(sql(statement).rows.at(0).at(0).value());
  }
};

TEST_F(CreateTablesTest, FreshSchemaGetsEveryTypeSequenceTableAndNamedIndex) {
  auto created = create_tables(pool());
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created.front(), "type projectsource");

  struct EnumCase {
    std::string type;
    std::size_t labels;
    std::string first;
    std::string last;
  };
  const std::vector<EnumCase> enums = {
      {"projectsource", 2, "freelancer", "direct"},
      {"bidstatus", 11, "discovered", "bug_discovered"},
      {"messagesender", 3, "agent", "system"},
      {"sessionstatus", 7, "queued", "failed"},
      {"logtype", 5, "tool_call", "decision_needed"},
      {"decisionstatus", 3, "pending", "timeout"},
      {"projectmilestone", 22, "project_awarded", "deployment_plan_approved"},
      {"instructionstatus", 3, "pending", "completed"},
      {"portfoliostatus", 4, "building", "failed"},
      {"feedbackstatus", 3, "new", "resolved"},
      {"previewsessionstatus", 4, "starting", "failed"},
      {"contributionstatus", 9, "researching", "failed"},
      {"deploymentplanstatus", 12, "draft", "failed"},
  };
  EXPECT_EQ(count("SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                  "WHERE n.nspname = current_schema() AND t.typtype = 'e'"),
            enums.size());
  for (const auto& c : enums) {
    SCOPED_TRACE(c.type);
    auto labels = sql("SELECT e.enumlabel FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid "
                      "JOIN pg_namespace n ON n.oid = t.typnamespace "
                      "WHERE n.nspname = current_schema() AND t.typname = $1 ORDER BY e.enumsortorder",
                      {c.type});
    ASSERT_EQ(labels.size(), c.labels);
    EXPECT_EQ(labels.rows.front()[0], c.first);
    EXPECT_EQ(labels.rows.back()[0], c.last);
  }

  EXPECT_EQ(count("SELECT count(*) FROM information_schema.sequences WHERE sequence_schema = current_schema() "
                  "AND sequence_name = 'project_ref_seq' AND start_value = '1' AND increment = '1'"),
            1u);
  EXPECT_EQ(count("SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                  "AND table_name NOT IN ('skill_queue', 'skill_queue_costs', 'skill_queue_errors', 'skill_queue_lists')"),
            26u);
  EXPECT_EQ(created.back(), "index ix_skill_queue_claimable");

  struct IndexCase {
    std::string name;
    std::string table;
    std::string columns;
    bool unique;
  };
  const std::vector<IndexCase> named = {
      {"ix_daily_reports_project_date", "daily_reports", "(project_id, report_date)", true},
      {"ix_time_entries_project_milestone", "time_entries", "(project_id, milestone)", false},
      {"ix_oss_repo_issue", "opensource_contributions", "(repo_full_name, issue_number)", true},
      {"ix_preview_sessions_instance", "preview_sessions", "(instance_name)", true},
      {"ix_agent_token_usage_project_agent", "agent_token_usage", "(project_id, agent_name)", false},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.name);
    auto rows = sql("SELECT tablename, indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                    "AND indexname = $1",
                    {c.name});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], c.table);
    const auto& def = rows.rows[0][1].value();
    EXPECT_NE(def.find(c.columns), std::string::npos) << def;
    EXPECT_EQ(def.rfind("CREATE UNIQUE INDEX", 0) == 0, c.unique) << def;
  }
}

TEST_F(CreateTablesTest, ColumnsCarryTheirTypesNullabilityDefaultsAndKeys) {
  create_tables(pool());
  struct Case {
    std::string table;
    std::string column;
    std::string type;  // format_type
    bool not_null;
    std::string default_expression;  // empty: none
  };
  const std::vector<Case> cases = {
      {"customers", "email", "character varying(500)", true, ""},
      {"customers", "source", "character varying(50)", false, ""},  // application default only
      {"projects", "ref_number", "integer", false, "nextval('project_ref_seq'::regclass)"},
      {"projects", "bid_amount", "numeric(10,2)", false, ""},
      {"projects", "bid_status", "bidstatus", true, ""},
      {"projects", "attachments", "json", false, ""},
      {"projects", "updated_at", "timestamp without time zone", true, "now()"},
      {"daily_reports", "report_date", "date", true, ""},
      {"human_decisions", "notified_at", "timestamp without time zone", false, "now()"},
      {"config", "key", "character varying(200)", true, ""},
      {"config", "value", "character varying(2000)", true, ""},
      {"component_heartbeats", "instance_id", "character varying(200)", true, ""},
      {"component_heartbeats", "last_seen", "timestamp without time zone", true, "now()"},
      {"demo_access", "token", "uuid", true, ""},
      {"preview_sessions", "last_activity", "timestamp without time zone", false, "now()"},
      {"smoke_test_results", "run_at", "timestamp without time zone", true, "now()"},
      {"development_sessions", "dev_plan_approved", "boolean", false, ""},
      {"skill_queue", "attempt", "integer", true, "0"},
      {"skill_queue", "state", "character varying(20)", true, "'pending'::character varying"},
      {"skill_queue", "lease_expires_at", "timestamp with time zone", false, ""},
      {"skill_queue", "updated_at", "timestamp with time zone", true, "now()"},
      {"skill_queue", "repo_name", "character varying(100)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    auto rows = sql("SELECT format_type(a.atttypid, a.atttypmod), a.attnotnull::text, "
                    "pg_get_expr(d.adbin, d.adrelid) FROM pg_attribute a "
                    "JOIN pg_class r ON r.oid = a.attrelid JOIN pg_namespace n ON n.oid = r.relnamespace "
                    "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                    "WHERE n.nspname = current_schema() AND r.relname = $1 AND a.attname = $2",
                    {c.table, c.column});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.rows[0][0], c.type);
    EXPECT_EQ(rows.rows[0][1], c.not_null ? "true" : "false");
    EXPECT_EQ(rows.rows[0][2].value_or(""), c.default_expression);
  }

  // Keys: the primary keys that are not "id", foreign keys without actions, and the one
  // relationship key that deliberately has none.
  auto pkeys = sql("SELECT r.relname, pg_get_constraintdef(c.oid) FROM pg_constraint c "
                   "JOIN pg_class r ON r.oid = c.conrelid JOIN pg_namespace n ON n.oid = r.relnamespace "
                   "WHERE n.nspname = current_schema() AND c.contype = 'p' AND r.relname IN "
                   "('config', 'component_heartbeats') ORDER BY 1");
  ASSERT_EQ(pkeys.size(), 2u);
  EXPECT_EQ(pkeys.rows[0][1], "PRIMARY KEY (instance_id)");
  EXPECT_EQ(pkeys.rows[1][1], "PRIMARY KEY (key)");
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                  "WHERE n.nspname = current_schema() AND c.contype = 'f' "
                  "AND (c.confdeltype <> 'a' OR c.confupdtype <> 'a')"),
            0u);
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint c JOIN pg_class r ON r.oid = c.conrelid "
                  "JOIN pg_namespace n ON n.oid = r.relnamespace WHERE n.nspname = current_schema() "
                  "AND c.contype = 'f' AND r.relname = 'agent_token_usage' "
                  "AND pg_get_constraintdef(c.oid) LIKE '%(session_id)%'"),
            0u);
  EXPECT_EQ(count("SELECT count(*) FROM pg_constraint c JOIN pg_class r ON r.oid = c.conrelid "
                  "JOIN pg_namespace n ON n.oid = r.relnamespace WHERE n.nspname = current_schema() "
                  "AND c.contype = 'f' AND r.relname = 'deployment_plans' "
                  "AND pg_get_constraintdef(c.oid) = 'FOREIGN KEY (session_id) REFERENCES development_sessions(id)'"),
            1u);
}

// The queue's index holds only rows that can still be claimed, and a repository name is pinned once.
TEST_F(CreateTablesTest, SkillQueueHasAPartialClaimIndexAndUniqueRepositoryNames) {
  create_tables(pool());
  auto index = sql("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                   "AND indexname = 'ix_skill_queue_claimable'");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_NE(index.rows[0][0]->find("WHERE"), std::string::npos) << *index.rows[0][0];
  sql("INSERT INTO skill_queue (skill, position, repo_name) VALUES ('a', 1, 'x-skill')");
  try {
    sql("INSERT INTO skill_queue (skill, position, repo_name) VALUES ('b', 2, 'x-skill')");
    ADD_FAILURE() << "a second skill pinned the same repository name";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
  }
  try {
    sql("INSERT INTO skill_queue (skill, position, state) VALUES ('c', 3, 'lost')");
    ADD_FAILURE() << "a state outside the list was stored";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "23514");
  }
}

TEST_F(CreateTablesTest, SecondRunChangesNothing) {
  create_tables(pool());
  auto before = catalog();
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(create_tables(pool()).empty());
  EXPECT_EQ(catalog(), before);
}

TEST_F(CreateTablesTest, CreatesOnlyWhatIsMissingAndLeavesExistingTablesAlone) {
  create_tables(pool());
  sql("DROP INDEX ix_oss_repo_issue");
  sql("DROP TABLE release_checklists");
  sql("ALTER TABLE config ADD COLUMN extra integer");  // an existing table is not altered back
  auto created = create_tables(pool());
  const std::vector<std::string> expected = {"index ix_oss_repo_issue", "table release_checklists",
                                             "index ix_release_checklists_project_id"};
  EXPECT_EQ(created, expected);
  EXPECT_EQ(count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                  "AND table_name = 'config' AND column_name = 'extra'"),
            1u);
}

// A fleet's tables as the previous release made them: the later columns, tables, indexes and states
// are added, and the rows stay.
TEST_F(CreateTablesTest, AnEarlierFleetTableGetsWhatItLacks) {
  create_tables(pool());
  sql("DROP TABLE skill_queue, skill_queue_costs, skill_queue_errors, skill_queue_lists");
  sql("CREATE TABLE skill_queue (skill text NOT NULL PRIMARY KEY, position integer NOT NULL, "
      "state varchar(20) NOT NULL DEFAULT 'pending' "
      "CHECK (state IN ('pending', 'running', 'publishing', 'completed', 'failed')), "
      "attempt integer NOT NULL DEFAULT 0, max_attempts integer NOT NULL DEFAULT 3 CHECK (max_attempts > 0), "
      "owner varchar(200), claimed_at timestamptz, lease_expires_at timestamptz, "
      "repo_name varchar(100) UNIQUE, github_url text, last_error text, "
      "updated_at timestamptz NOT NULL DEFAULT now())");
  sql("CREATE TABLE skill_queue_costs (id bigserial PRIMARY KEY, instance_id varchar(200) NOT NULL, "
      "skill text NOT NULL, project text NOT NULL DEFAULT '', stage varchar(20) NOT NULL, "
      "cost_usd double precision NOT NULL DEFAULT 0, input_tokens bigint NOT NULL DEFAULT 0, "
      "output_tokens bigint NOT NULL DEFAULT 0, cache_read_tokens bigint NOT NULL DEFAULT 0, "
      "cache_creation_tokens bigint NOT NULL DEFAULT 0, outcome varchar(40) NOT NULL DEFAULT '', "
      "recorded_at timestamptz NOT NULL DEFAULT now())");
  sql("CREATE INDEX ix_skill_queue_costs_recorded_at ON skill_queue_costs (recorded_at)");
  sql("CREATE INDEX ix_skill_queue_claimable ON skill_queue (position, skill) "
      "WHERE state IN ('pending', 'running', 'publishing')");
  sql("INSERT INTO skill_queue (skill, position, state, attempt, repo_name) VALUES ('Go', 1, 'completed', 2, 'go-skill')");
  sql("INSERT INTO skill_queue_costs (instance_id, skill, stage, cost_usd) VALUES ('a', 'Go', 'build', 0.5)");

  const std::vector<std::string> expected = {
      "table skill_queue_errors", "table skill_queue_lists", "column skill_queue.spent",
      "column skill_queue.not_before", "column skill_queue.fence_token", "column skill_queue.reserved_usd",
      "column skill_queue_costs.line_no", "column skill_queue_costs.written_at", "constraint skill_queue_state_check",
      "index ix_skill_queue_costs_line", "index ix_skill_queue_errors_skill"};
  EXPECT_EQ(create_tables(pool()), expected);
  EXPECT_TRUE(create_tables(pool()).empty()) << "a second run changed the migrated tables again";
  EXPECT_EQ(sql("SELECT state || ' ' || attempt || ' ' || spent || ' ' || repo_name FROM skill_queue").rows.at(0).at(0),
            "completed 2 0 go-skill");
  sql("INSERT INTO skill_queue (skill, position, state) VALUES ('Rust', 2, 'orphaned'), ('Zig', 3, 'withdrawn')");
  EXPECT_THROW(sql("INSERT INTO skill_queue (skill, position, state) VALUES ('C', 4, 'lost')"), DatabaseError);
  sql("INSERT INTO skill_queue_costs (instance_id, skill, stage, line_no) VALUES ('a', 'Go', 'build', 7)");
  try {
    sql("INSERT INTO skill_queue_costs (instance_id, skill, stage, line_no) VALUES ('a', 'Go', 'build', 7)");
    ADD_FAILURE() << "one ledger line counted twice";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
  }
}

TEST_F(CreateTablesTest, FailureReachesTheCallerAndLeavesNothingHalfMade) {
  // A table of the schema's name that is in the way: its indexes cannot be built.
  sql("CREATE TABLE customers (something integer)");
  EXPECT_THROW(create_tables(pool()), DatabaseError);
  EXPECT_EQ(count("SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                  "WHERE n.nspname = current_schema() AND t.typtype = 'e'"),
            0u);
}

TEST_F(CreateTablesTest, UnreachableServerFailsTheCall) {
  Pool unreachable("postgresql://quorvane@127.0.0.1:1/none");
  EXPECT_THROW(create_tables(unreachable), ConnectionError);
}

}  // namespace
}  // namespace quorvane::db

/*
 * Runs sessions against a real PostgreSQL database and checks what ends up stored. A typical test
 * builds records, hands them to a Session with add or through a parent's collection, and then
 * flushes or commits. The outcome is mostly read back with plain SQL outside that session, so the
 * checks see committed rows and not the state of the records in memory. Where loading matters, a
 * second session on the same pool starts without any records and has to fetch them. Expected
 * failures are compared by SQLSTATE, where an empty string means that the action raised no
 * database error.
 */
#include "quorvane/db/session.hpp"

#include <functional>
#include <map>

#include "pg_fixture.hpp"
#include "quorvane/db/create_tables.hpp"

namespace quorvane::db {
namespace {

using namespace tables;

class SessionTest : public testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A fatal assertion in the base SetUp merely returns from that function, so without this check
    // the code would go on to ask for a pool that may not be usable.
    if (HasFatalFailure()) return;
    db_ = &pool();
    create_tables(*db_);
  }

  // A stored project (with a customer when asked), committed.
  RecordPtr stored_project(Session& s, const std::string& title = "Shop") {
    auto p = make_record(Project);
    p->set("title", title);
    s.add(p);
    s.commit();
    return p;
  }

  // Returns the first column of the first row and ignores the rest. The two markers keep a missing
  // row and a null apart from an empty text, so a failed comparison shows which of them occurred.
  std::string one(const std::string& statement, const std::vector<Param>& params = {}) {
    auto rows = sql(statement, params);
    if (rows.empty()) return "<no row>";
    return rows.rows.at(0).at(0).value_or("NULL");
  }

  // count(*) gives one row even for an empty table, so stoul receives a number. The table name
  // goes into the statement unquoted and must therefore be a plain identifier.
  std::size_t rows_of(const std::string& table) { return std::stoul(one("SELECT count(*) FROM " + table)); }

  // Only DatabaseError is turned into a code. Other exceptions pass through and fail the test, so
  // they cannot be mistaken for the empty string that stands for success.
  std::string sqlstate_of(const std::function<void()>& action) {
    try {
      action();
    } catch (const DatabaseError& e) {
      return e.sqlstate();
    }
    return "";
  }

  // Points to the pool obtained in SetUp and stays null if the base setup failed.
  Pool* db_ = nullptr;
};

// The title is the one value given, so the rest of the row comes from defaults. The two timestamps
// and the reference number are checked just for presence, because their values differ from run to
// run; customer_id has no default and stays null.
TEST_F(SessionTest, ProjectWithOnlyATitleGetsTheApplicationDefaults) {
  Session s(*db_);
  auto p = stored_project(s);
  const auto id = p->key();
  // Read back what was stored, not what the record holds.
  auto row = sql("SELECT source::text, bid_status::text, attachments::text, completion_pct::text, managed_by, "
                 "ref_number IS NOT NULL, created_at IS NOT NULL AND updated_at IS NOT NULL, customer_id "
                 "FROM projects WHERE id = $1",
                 {id});
  ASSERT_EQ(row.size(), 1u);
  const std::vector<std::optional<std::string>> expected = {"freelancer", "discovered", "[]", "0", "pm_agent",
                                                            "t", "t", std::nullopt};
  EXPECT_EQ(row.rows[0], expected);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_EQ(p->get_enum<BidStatus>("bid_status"), BidStatus::discovered);
  EXPECT_EQ(p->get_enum<ProjectSource>("source"), ProjectSource::freelancer);
}

TEST_F(SessionTest, ApplicationDefaultsOfTheOtherTables) {
  Session s(*db_);
  auto project = stored_project(s);
  struct Case {
    const Table* table;
    Json given;                                   // the required columns
    std::map<std::string, std::string> expected;  // column -> stored text
  };
  const std::string pid = project->key();
  // All cases hang on the one project stored above and leave their rows behind, so values in
  // unique columns must not be repeated from one case to another.
  const std::vector<Case> cases = {
      {&PortfolioProject, {{"name", "api-skill"}, {"title", "API"}, {"skill", "REST"}},
       {{"status", "building"}, {"tech_stack", "[]"}, {"instruction_status", "NULL"}}},
      {&ComponentHeartbeat, {{"instance_id", "host-1"}, {"component_name", "agent"}},
       {{"hostname", ""}, {"status", "online"}, {"current_task", "NULL"}}},
      {&ReleaseChecklist, {{"project_id", pid}}, {{"checklist", "{}"}, {"status", "in_progress"}}},
      {&DeploymentPlan, {{"project_id", pid}},
       {{"status", "draft"}, {"requested_by", "pm_agent"}, {"created_by", "devops_agent"},
        {"vm_zone", "asia-southeast1-b"}, {"vm_status", "NULL"}}},
      {&QAQuestion, {{"project_id", pid}, {"question", "Which browser?"}},
       {{"status", "pending"}, {"priority", "P2"}, {"asked_by", "qa_agent"}}},
      {&QABugReport, {{"project_id", pid}, {"bug_id", "B-1"}, {"title", "Crash"}},
       {{"status", "open"}, {"severity", "medium"}}},
      {&ProjectTask, {{"project_id", pid}, {"title", "Send logo"}},
       {{"status", "pending"}, {"assigned_to", "client"}, {"blocking", "false"}}},
      {&DemoFeedback, {{"project_id", pid}, {"comment", "Nice"}}, {{"status", "new"}}},
      {&OpensourceContribution,
       {{"repo_full_name", "a/b"}, {"repo_url", "u"}, {"issue_number", 7}, {"issue_title", "t"}, {"issue_url", "u"}},
       {{"status", "researching"}, {"issue_labels", "[]"}}},
      {&HumanDecision, {{"project_id", pid}, {"question", "Ship?"}},
       {{"status", "pending"}, {"timeout_minutes", "5"}, {"session_id", "NULL"}}},
      {&AgentInstruction, {{"project_id", pid}, {"instruction", "Rebase"}},
       {{"status", "pending"}, {"target_agent", "dev-agent"}}},
      {&BuildArtifact,
       {{"agent_slug", "pm"}, {"agent_name", "PM"}, {"version", "1"}, {"filename", "f"}, {"download_url", "d"}},
       {{"platform", "linux"}, {"file_size", "0"}}},
      {&Customer, {{"full_name", "Ada"}, {"email", "ada@example.com"}}, {{"source", "website"}}},
      {&DevelopmentSession, {{"project_id", pid}},
       {{"status", "queued"}, {"iteration_count", "0"}, {"dev_plan_approved", "false"}, {"input_tokens", "0"}}},
      {&SmokeTestPlan, {{"project_id", pid}, {"name", "smoke"}},
       {{"plan_type", "smoke"}, {"steps", "[]"}, {"approved", "false"}}},
      {&ProjectFeature, {{"project_id", pid}, {"name", "login"}},
       {{"dev_confirmed", "false"}, {"qa_confirmed", "false"}, {"client_confirmed", "false"}}},
      {&PreviewSession, {{"project_id", pid}, {"instance_name", "vm-1"}, {"target_url", "u"}},
       {{"status", "starting"}, {"started_at", "NULL"}}},
      {&AgentTokenUsage, {{"project_id", pid}, {"agent_name", "qa"}},
       {{"model", "claude-sonnet-4-20250514"}, {"input_tokens", "0"}, {"output_tokens", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table->name());
    auto r = make_record(*c.table);
    for (const auto& [column, value] : c.given.items()) r->set(column, value);
    s.add(r);
    s.commit();
    for (const auto& [column, value] : c.expected) {
      SCOPED_TRACE(column);
      // The cast to text lets one string comparison serve enumerations, JSON, numbers and
      // booleans. A cast boolean reads as false, while an uncast one would arrive as f. An
      // expected NULL is the marker from one(), not a stored text. The key column's name is taken
      // from the table, so the check does not assume that it is id.
      EXPECT_EQ(one("SELECT " + column + "::text FROM " + c.table->name() + " WHERE " +
                        c.table->primary_key().name + " = $1",
                    {r->key()}),
                value);
    }
  }
}

TEST_F(SessionTest, ListAndObjectDefaultsAreFreshForEveryRow) {
  Session s(*db_);
  auto project = stored_project(s);
  auto first = make_record(ReleaseChecklist);
  auto second = make_record(ReleaseChecklist);
  for (const auto& r : {first, second}) {
    r->set("project_id", project->key());
    s.add(r);
  }
  // Both rows are inserted with their default before one of them changes. If the records shared a
  // single JSON object, setting tests on the first would show up in the second, or in the default
  // kept by the table description.
  s.flush();
  first->set("checklist", Json{{"tests", true}});
  s.commit();
  EXPECT_EQ(one("SELECT checklist::text FROM release_checklists WHERE id = $1", {second->key()}), "{}");
  EXPECT_EQ(second->get("checklist"), Json::object());
  EXPECT_EQ(ReleaseChecklist.column("checklist").app_default.value, Json::object());  // the default itself is untouched
}

TEST_F(SessionTest, DemoAccessTokensAreFreshAndUnique) {
  Session s(*db_);
  auto project = stored_project(s);
  auto a = make_record(DemoAccess);
  auto b = make_record(DemoAccess);
  for (const auto& r : {a, b}) {
    r->set("project_id", project->key());
    s.add(r);
  }
  s.commit();
  EXPECT_NE(a->get_string("token"), b->get_string("token"));
  EXPECT_NE(a->get_string("token"), a->key());
  // The repeated token is inserted with plain SQL, so the unique violation 23505 comes from a
  // constraint in the database and not from a check in the session.
  EXPECT_EQ(sqlstate_of([&] {
              sql("INSERT INTO demo_access (id, project_id, token) VALUES (gen_random_uuid(), $1, $2)",
                  {project->key(), a->get_string("token")});
            }),
            "23505");
}

TEST_F(SessionTest, UniqueKeysRejectOnlyRealDuplicates) {
  Session setup(*db_);
  auto project = stored_project(setup);
  const std::string pid = project->key();
  struct Case {
    std::string name;
    const Table* table;
    Json first;
    Json second;
    std::string sqlstate;  // empty: both stored
  };
  const Json contribution = {{"repo_url", "u"}, {"issue_title", "t"}, {"issue_url", "u"}};
  // The base is taken by value, so update changes a copy and the shared contribution stays as it
  // was for the next case.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  // Two cases store both rows for less obvious reasons. PostgreSQL treats nulls in a unique column
  // as distinct, so two projects without a marketplace id can coexist, while two with id 9
  // collide. The token usage rows carry random session ids that match no session, which shows that
  // this column is not held to a foreign key.
  const std::vector<Case> cases = {
      {"portfolio name", &PortfolioProject, {{"name", "x-skill"}, {"title", "X"}, {"skill", "x"}},
       {{"name", "x-skill"}, {"title", "Y"}, {"skill", "y"}}, "23505"},
      {"same repository and issue", &OpensourceContribution,
       with(contribution, {{"repo_full_name", "a/b"}, {"issue_number", 1}}),
       with(contribution, {{"repo_full_name", "a/b"}, {"issue_number", 1}}), "23505"},
      {"same issue, other repository", &OpensourceContribution,
       with(contribution, {{"repo_full_name", "a/b"}, {"issue_number", 2}}),
       with(contribution, {{"repo_full_name", "c/d"}, {"issue_number", 2}}), ""},
      {"daily report per project and date", &DailyReport, {{"project_id", pid}, {"report_date", "2026-01-02"}},
       {{"project_id", pid}, {"report_date", "2026-01-02"}}, "23505"},
      {"time entries may repeat a milestone", &TimeEntry, {{"project_id", pid}, {"milestone", "qa_start"}},
       {{"project_id", pid}, {"milestone", "qa_start"}}, ""},
      {"customer email", &Customer, {{"full_name", "A"}, {"email", "a@example.com"}},
       {{"full_name", "B"}, {"email", "a@example.com"}}, "23505"},
      {"absent marketplace ids do not collide", &Project, {{"title", "A"}}, {{"title", "B"}}, ""},
      {"equal marketplace ids do", &Project, {{"title", "A"}, {"freelancer_project_id", 9}},
       {{"title", "B"}, {"freelancer_project_id", 9}}, "23505"},
      {"preview instance", &PreviewSession, {{"project_id", pid}, {"instance_name", "vm"}, {"target_url", "t"}},
       {{"project_id", pid}, {"instance_name", "vm"}, {"target_url", "t"}}, "23505"},
      {"heartbeat instance", &ComponentHeartbeat, {{"instance_id", "i"}, {"component_name", "a"}},
       {{"instance_id", "i"}, {"component_name", "b"}}, "23505"},
      {"bug ids may repeat", &QABugReport, {{"project_id", pid}, {"bug_id", "B-1"}, {"title", "a"}},
       {{"project_id", pid}, {"bug_id", "B-1"}, {"title", "b"}}, ""},
      {"token usage of an unknown session", &AgentTokenUsage,
       {{"project_id", pid}, {"agent_name", "qa"}, {"session_id", new_uuid()}},
       {{"project_id", pid}, {"agent_name", "qa"}, {"session_id", new_uuid()}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session whose commit failed needs a rollback before reuse. Opening a new one for each case
    // keeps a failure from spilling into the next.
    Session s(*db_);
    // Both records go into the same commit, so when the second is a duplicate the whole
    // transaction fails and the first is not kept either.
    for (const auto* values : {&c.first, &c.second}) {
      auto r = make_record(*c.table);
      for (const auto& [column, value] : values->items()) r->set(column, value);
      s.add(r);
    }
    EXPECT_EQ(sqlstate_of([&] { s.commit(); }), c.sqlstate);
  }
}

TEST_F(SessionTest, DatabaseRejectsBadValues) {
  Session setup(*db_);
  auto project = stored_project(setup);
  struct Case {
    std::string name;
    const Table* table;
    Json values;
    std::string sqlstate;
  };
  const std::string long_text(2000, 'x');
  std::string long_accented;
  for (int i = 0; i < 2000; ++i) long_accented += "\xC3\xA9";  // 2000 characters, 4000 bytes
  // The order matters because cases that succeed leave their rows in place. The last case gets
  // 23505 only because the first one stored key a. The other codes are 22001 for text that is too
  // long, 23502 for a null, 22P02 for an unknown enumeration label and 23503 for a missing parent.
  const std::vector<Case> cases = {
      {"2000 characters fit", &Config, {{"key", "a"}, {"value", long_text}}, ""},
      {"2000 two-byte characters fit", &Config, {{"key", "b"}, {"value", long_accented}}, ""},
      {"2001 characters do not", &Config, {{"key", "c"}, {"value", long_text + "x"}}, "22001"},
      {"null in a not-null column", &Config, {{"key", "d"}}, "23502"},
      {"label outside the enumeration", &Project, {{"title", "t"}, {"bid_status", "won"}}, "22P02"},
      {"last label of an enumeration", &Project, {{"title", "t"}, {"bid_status", "bug_discovered"}}, ""},
      {"key naming no row", &ProjectMessage,
       {{"project_id", new_uuid()}, {"sender", "agent"}, {"message_text", "hi"}}, "23503"},
      {"duplicate config key", &Config, {{"key", "a"}, {"value", "again"}}, "23505"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(*db_);
    auto r = make_record(*c.table);
    for (const auto& [column, value] : c.values.items()) r->set(column, value);
    s.add(r);
    EXPECT_EQ(sqlstate_of([&] { s.commit(); }), c.sqlstate);
  }
  // length counts characters, so the value of 4000 bytes reports 2000. This confirms that it was
  // stored whole and that the column limit is not measured in bytes.
  EXPECT_EQ(one("SELECT length(value) FROM config WHERE key = 'b'"), "2000");
}

// Key and source are filled in by the data layer, not by column defaults. The first insert
// therefore fails with 23502 for want of an id, and the second, which supplies one, leaves source
// null where a record would have got website.
TEST_F(SessionTest, PlainSqlGetsNoApplicationDefaults) {
  EXPECT_EQ(sqlstate_of([&] { sql("INSERT INTO customers (full_name, email) VALUES ('A', 'a@x')"); }), "23502");
  sql("INSERT INTO customers (id, full_name, email) VALUES ($1, 'A', 'a@x')", {new_uuid()});
  EXPECT_EQ(one("SELECT coalesce(source, 'NULL') FROM customers"), "NULL");
}

TEST_F(SessionTest, FailedStatementRequiresRollbackBeforeReuse) {
  Session s(*db_);
  auto c = make_record(Config);
  c->set("key", "k");
  s.add(c);
  EXPECT_EQ(sqlstate_of([&] { s.flush(); }), "23502");
  // PostgreSQL refuses further statements in a transaction after an error. The session reports
  // this as an Error even for a plain read, until rollback is called.
  EXPECT_THROW(s.find(Config), Error);
  s.rollback();
  // Rollback turns the record back into an unsaved one but leaves its values alone. It has to be
  // added again, and setting the missing value is enough because the key k is still there.
  EXPECT_FALSE(c->persistent());
  c->set("value", "v");
  s.add(c);
  s.commit();
  EXPECT_EQ(one("SELECT value FROM config WHERE key = 'k'"), "v");
}

TEST_F(SessionTest, FailureInTheMiddleOfAFlushStopsItThere) {
  Session s(*db_);
  std::vector<RecordPtr> configs;
  // The second a collides with the first, which puts the failure in the middle with one insert
  // before it and one after it.
  for (const char* key : {"a", "a", "c"}) {
    configs.push_back(make_record(Config));
    configs.back()->set("key", key);
    configs.back()->set("value", "v");
    s.add(configs.back());
  }
  EXPECT_EQ(sqlstate_of([&] { s.flush(); }), "23505");
  // The insert before the failing one ran; the one after it did not.
  EXPECT_EQ((std::vector<bool>{configs[0]->persistent(), configs[1]->persistent(), configs[2]->persistent()}),
            (std::vector<bool>{true, false, false}));
  EXPECT_THROW(s.find(Config), Error);
  s.rollback();
  EXPECT_FALSE(configs[0]->persistent());
  // The first record was inserted and then undone by the rollback, so it counts as new again.
  // Changing the second key from a to b removes the collision, and all three records must be added
  // again to be stored.
  configs[1]->set("key", "b");
  for (const auto& c : configs) s.add(c);
  s.commit();
  EXPECT_EQ(one("SELECT string_agg(key, ',' ORDER BY key) FROM config"), "a,b,c");
}

TEST_F(SessionTest, EnumerationMembersAreTyped) {
  Session s(*db_);
  auto p = make_record(PortfolioProject);
  p->set("name", "n");
  p->set("title", "t");
  p->set("skill", "s");
  p->set("status", PortfolioStatus::published);
  // The member belongs to a different enumeration than the column, so set refuses it at once and
  // no statement is sent.
  EXPECT_THROW(p->set("status", BidStatus::awarded), std::invalid_argument);
  auto f = make_record(DemoFeedback);
  f->set("status", FeedbackStatus::new_);
  EXPECT_EQ(f->get_string("status"), "new");
  s.add(p);
  s.commit();
  EXPECT_EQ(one("SELECT status::text FROM portfolio_projects"), "published");
  sql("UPDATE portfolio_projects SET status = 'failed'");
  // The row was changed behind the first session's back. A fresh session has to load it, which
  // also tests the way from the stored label failed to the typed member.
  Session fresh(*db_);
  EXPECT_EQ(fresh.get(PortfolioProject, p->key())->get_enum<PortfolioStatus>("status"), PortfolioStatus::failed);
}

TEST_F(SessionTest, ReferenceNumbersComeFromOneSequence) {
  Session s(*db_);
  auto first = stored_project(s, "one");
  auto second = stored_project(s, "two");
  // The number is assigned by the database during the insert, so reading it here shows that the
  // record picks it up. Later checks are relative to n and do not depend on where the sequence
  // starts.
  const auto n = first->get_int("ref_number");
  EXPECT_EQ(second->get_int("ref_number"), n + 1);
  sql("INSERT INTO projects (id, title, source, bid_status, managed_by) "
      "VALUES ($1, 'plain', 'direct', 'discovered', 'pm_agent')",
      {new_uuid()});
  EXPECT_EQ(one("SELECT ref_number FROM projects WHERE title = 'plain'"), std::to_string(n + 2));
  // A number taken by a rolled-back insert is not reused.
  auto lost = make_record(Project);
  lost->set("title", "lost");
  s.add(lost);
  // The flush sends the insert and so draws n + 3. PostgreSQL does not return sequence numbers on
  // rollback, which leaves a gap.
  s.flush();
  s.rollback();
  auto after = stored_project(s, "after");
  // The numbers run n for one, n + 1 for two, n + 2 for the plain insert and n + 3 for the lost
  // row, so this project gets n + 4.
  EXPECT_EQ(after->get_int("ref_number"), n + 4);
}

TEST_F(SessionTest, PendingChangesReachTheDatabaseOnlyOnFlush) {
  Session s(*db_);
  auto c = make_record(Config);
  c->set("key", "pending");
  c->set("value", "v");
  s.add(c);
  // Neither find nor execute flushes first. A pending record is invisible even to queries of its
  // own session, so callers that need to see it must flush before they ask.
  EXPECT_TRUE(s.find(Config, {{"key", "pending"}}).empty());
  EXPECT_EQ(s.execute("SELECT count(*) FROM config").rows[0][0], "0");
  s.flush();
  EXPECT_EQ(s.find(Config, {{"key", "pending"}}).size(), 1u);
  EXPECT_EQ(rows_of("config"), 0u);  // flushed, not committed: other connections see nothing
  // Closing without a commit discards the flushed insert, so the table is still empty afterwards.
  s.close();
  EXPECT_EQ(rows_of("config"), 0u);

  // A change to a stored row also waits for the flush.
  Session t(*db_);
  auto p = stored_project(t, "before");
  p->set("title", "after");
  EXPECT_EQ(t.execute("SELECT title FROM projects").rows[0][0], "before");
  t.commit();
  EXPECT_EQ(one("SELECT title FROM projects"), "after");
}

TEST_F(SessionTest, UpdatedAtMovesWithTheDataLayerOnly) {
  Session s(*db_);
  auto p = stored_project(s, "a");
  const auto created = one("SELECT updated_at::text FROM projects");
  // The pause makes sure that a timestamp taken later differs from the first one. Without it, an
  // unchanged value would prove little.
  sql("SELECT pg_sleep(0.01)");
  sql("UPDATE projects SET title = 'plain'");
  // The plain UPDATE leaves the column alone, so no trigger maintains it. Statements that bypass
  // the session must set updated_at themselves if it should move.
  EXPECT_EQ(one("SELECT updated_at::text FROM projects"), created);

  Session t(*db_);
  auto loaded = t.get(Project, p->key());
  ASSERT_NE(loaded, nullptr);
  loaded->set("title", "layer");
  t.flush();
  // now() returns the start time of the transaction in PostgreSQL. It has to be read between flush
  // and commit, while the transaction that wrote updated_at is still open; after the commit it
  // would give a later time.
  const auto start = t.execute("SELECT now()::timestamp::text").rows[0][0];
  EXPECT_EQ(loaded->get_string("updated_at"), start);
  EXPECT_NE(loaded->get_string("updated_at"), created);
  t.commit();
  EXPECT_EQ(one("SELECT updated_at::text FROM projects"), start);

  // An update that sets updated_at itself keeps its value.
  Session u(*db_);
  auto again = u.get(Project, p->key());
  again->set("updated_at", "2020-01-01 00:00:00");
  again->set("title", "explicit");
  u.commit();
  EXPECT_EQ(one("SELECT updated_at::text FROM projects"), "2020-01-01 00:00:00");
}

TEST_F(SessionTest, HeartbeatUpdateKeepsLastSeen) {
  Session s(*db_);
  auto h = make_record(ComponentHeartbeat);
  h->set("instance_id", "i-1");
  h->set("component_name", "agent");
  s.add(h);
  s.commit();
  const auto seen = one("SELECT last_seen::text FROM component_heartbeats");
  sql("SELECT pg_sleep(0.01)");
  // The record still belongs to the session after the commit, so setting a field is enough for the
  // next commit to write it. Unlike updated_at on projects, last_seen keeps the time of the
  // insert, and code that reports a sign of life has to set it explicitly.
  h->set("status", "busy");
  s.commit();
  EXPECT_EQ(one("SELECT status || ' ' || last_seen::text FROM component_heartbeats"), "busy " + seen);
}

TEST_F(SessionTest, DeletingAProjectDeletesItsCollectionsInAWorkableOrder) {
  Session s(*db_);
  auto p = make_record(Project);
  p->set("title", "big");
  // Fills a record and hangs it on the project through the named relationship. No project_id is
  // set, since the append supplies the link. The record is returned so that further levels, such
  // as the logs of a session, can be attached to it.
  auto add_child = [&](const std::string& relationship, const Table& table, const Json& values) {
    auto r = make_record(table);
    for (const auto& [column, value] : values.items()) r->set(column, value);
    p->append(relationship, r);
    return r;
  };
  add_child("messages", ProjectMessage, {{"sender", "owner"}, {"message_text", "hello"}});
  auto session = add_child("sessions", DevelopmentSession, Json::object());
  session->append("logs", [] {
    auto l = make_record(DevelopmentLog);
    l->set("log_type", LogType::thinking);
    l->set("content", "hmm");
    return l;
  }());
  add_child("decisions", HumanDecision, {{"question", "ok?"}});
  add_child("reports", DailyReport, {{"report_date", "2026-12-01"}});
  add_child("time_entries", TimeEntry, {{"milestone", "qa_start"}});
  add_child("features", ProjectFeature, {{"name", "login"}});
  add_child("tasks", ProjectTask, {{"title", "logo"}});
  auto plan = add_child("smoke_test_plans", SmokeTestPlan, {{"name", "smoke"}});
  add_child("deployment_plans", DeploymentPlan, Json::object());
  s.add(p);  // saving the parent saves the whole tree
  s.flush();
  // Children that need two parents, and the plan naming the project's own session.
  auto result = make_record(SmokeTestResult);
  // A result has two parents. The link to the plan comes from the append, while the project id is
  // set by hand from the key of the project flushed above.
  result->set("project_id", p->key());
  plan->append("results", result);
  auto decision_of_session = make_record(HumanDecision);
  decision_of_session->set("question", "session question");
  // The same decision sits in two collections, the project's and the session's. Deleting the
  // project reaches it by both paths and must still work.
  p->append("decisions", decision_of_session);
  session->append("decisions", decision_of_session);
  // The deployment plan now refers to a session of the same project. Both are to be deleted, so
  // the plan has to go, or lose its reference, before the session does.
  s.children(p, "deployment_plans").front()->set("session_id", session->key());
  s.commit();

  const std::vector<std::string> children = {"project_messages", "development_sessions", "development_logs",
                                             "human_decisions", "daily_reports", "time_entries",
                                             "project_features", "project_tasks", "smoke_test_plans",
                                             "smoke_test_results", "deployment_plans"};
  for (const auto& t : children) {
    SCOPED_TRACE(t);
    // Makes sure that each table had a row to begin with; otherwise the zero counts after the
    // deletion would prove nothing.
    EXPECT_GT(rows_of(t), 0u);
  }
  EXPECT_EQ(one("SELECT session_id FROM deployment_plans"), session->key());

  Session d(*db_);
  // This session has loaded the project alone. The removal still has to reach all eleven child
  // tables, including logs and results, which lie two levels down.
  d.remove(d.get(Project, p->key()));
  d.commit();
  EXPECT_EQ(rows_of("projects"), 0u);
  for (const auto& t : children) {
    SCOPED_TRACE(t);
    EXPECT_EQ(rows_of(t), 0u);
  }
}

TEST_F(SessionTest, DeletingAPlanDeletesItsResults) {
  Session s(*db_);
  auto p = stored_project(s);
  auto plan = make_record(SmokeTestPlan);
  plan->set("name", "smoke");
  p->append("smoke_test_plans", plan);
  auto other = make_record(SmokeTestPlan);
  other->set("name", "other");
  p->append("smoke_test_plans", other);
  // Each plan gets one result. The survivor's result shows that the deletion is limited to the
  // plan that was removed.
  for (const auto& owner : {plan, other}) {
    auto r = make_record(SmokeTestResult);
    r->set("project_id", p->key());
    owner->append("results", r);
  }
  s.commit();
  s.remove(plan);
  s.commit();
  p->set("title", "later");  // a later flush must not bring the deleted plan back
  s.commit();
  // The comparison is between pointers, so the collection must hold the very record appended above
  // and must have dropped the deleted plan without being reloaded.
  EXPECT_EQ(s.children(p, "smoke_test_plans"), std::vector<RecordPtr>{other});
  EXPECT_EQ(rows_of("smoke_test_plans"), 1u);
  EXPECT_EQ(one("SELECT count(*) FROM smoke_test_results WHERE plan_id = $1", {other->key()}), "1");
  EXPECT_EQ(rows_of("smoke_test_results"), 1u);
}

TEST_F(SessionTest, ChildRemovedFromItsCollectionIsDeleted) {
  Session s(*db_);
  auto p = stored_project(s);
  for (const char* text : {"keep", "drop"}) {
    auto m = make_record(ProjectMessage);
    m->set("sender", MessageSender::agent);
    m->set("message_text", text);
    p->append("messages", m);
  }
  s.commit();

  Session t(*db_);
  auto loaded = t.get(Project, p->key());
  // This must be a reference. The session compares its own vector at commit, so erasing from a
  // copy would change nothing in the database.
  auto& messages = t.children(loaded, "messages");
  ASSERT_EQ(messages.size(), 2u);
  // Erasing the pointer is the whole request: no remove call follows, and the commit deletes the
  // row. Contrast this with a customer's projects, which survive being taken out of the
  // collection.
  std::erase_if(messages, [](const RecordPtr& m) { return m->get_string("message_text") == "drop"; });
  t.commit();
  EXPECT_EQ(one("SELECT string_agg(message_text, ',') FROM project_messages"), "keep");
}

TEST_F(SessionTest, InsertsFollowTheOrderOfAddParentsFirst) {
  Session s(*db_);
  std::vector<RecordPtr> projects;
  for (const char* title : {"p1", "p2", "p3"}) {
    auto p = make_record(Project);
    p->set("title", title);
    for (const char* text : {"a", "b"}) {
      auto m = make_record(ProjectMessage);
      m->set("sender", MessageSender::agent);
      m->set("message_text", std::string(title) + text);
      p->append("messages", m);
    }
    s.add(p);
    projects.push_back(p);
  }
  s.commit();
  // The numbers are drawn when the rows are inserted, so rising values show that the projects went
  // in as they were added.
  EXPECT_LT(projects[0]->get_int("ref_number"), projects[1]->get_int("ref_number"));
  EXPECT_LT(projects[1]->get_int("ref_number"), projects[2]->get_int("ref_number"));
  // A fresh table keeps rows in insertion order.
  EXPECT_EQ(one("SELECT string_agg(title, ',' ORDER BY ctid) FROM projects"), "p1,p2,p3");
  // The messages follow their projects and, within a project, the order of the appends, so p1a and
  // p1b come before p2a.
  EXPECT_EQ(one("SELECT string_agg(message_text, ',' ORDER BY ctid) FROM project_messages"), "p1a,p1b,p2a,p2b,p3a,p3b");
}

TEST_F(SessionTest, AppendingToAnUnloadedCollectionKeepsTheStoredRows) {
  Session s(*db_);
  auto p = stored_project(s);
  auto first = make_record(ProjectMessage);
  first->set("sender", MessageSender::agent);
  first->set("message_text", "stored");
  p->append("messages", first);
  s.commit();

  Session t(*db_);
  auto loaded = t.get(Project, p->key());
  auto added = make_record(ProjectMessage);
  added->set("sender", MessageSender::agent);
  added->set("message_text", "added");
  // The collection has not been loaded in this session. The commit must insert the new message
  // without reading the absence of the stored one as a removal.
  loaded->append("messages", added);
  t.commit();
  // Loading now has to bring together the row from the database and the one appended earlier,
  // without counting the latter twice.
  auto& messages = t.children(loaded, "messages");
  ASSERT_EQ(messages.size(), 2u);
  // The row stored before can still be removed through the collection.
  std::erase_if(messages, [](const RecordPtr& m) { return m->get_string("message_text") == "stored"; });
  t.commit();
  EXPECT_EQ(one("SELECT string_agg(message_text, ',') FROM project_messages"), "added");
}

TEST_F(SessionTest, ChildMovedToAnotherCollectionIsReparented) {
  Session s(*db_);
  auto from = stored_project(s, "from");
  auto to = stored_project(s, "to");
  auto m = make_record(ProjectMessage);
  m->set("sender", MessageSender::agent);
  m->set("message_text", "moving");
  from->append("messages", m);
  s.commit();

  Session t(*db_);
  auto source = t.get(Project, from->key());
  auto target = t.get(Project, to->key());
  auto& old_messages = t.children(source, "messages");
  ASSERT_EQ(old_messages.size(), 1u);
  // Copies the pointer before the vector is cleared; a reference from front would be left
  // dangling.
  auto moving = old_messages.front();
  old_messages.clear();
  // Removal and insertion fall into the same commit, so the session sees a move and updates
  // project_id. A commit between the two steps would delete the row, as happens to a message that
  // is merely erased from its collection.
  t.children(target, "messages").push_back(moving);
  t.commit();
  EXPECT_EQ(one("SELECT count(*) FROM project_messages"), "1");
  EXPECT_EQ(one("SELECT project_id::text FROM project_messages WHERE message_text = 'moving'"), to->key());
}

TEST_F(SessionTest, SetNullPairsKeepTheChildren) {
  Session s(*db_);
  auto customer = make_record(Customer);
  customer->set("full_name", "Ada");
  customer->set("email", "ada@example.com");
  auto p = make_record(Project);
  p->set("title", "kept");
  customer->append("projects", p);
  auto session = make_record(DevelopmentSession);
  p->append("sessions", session);
  auto log = make_record(DevelopmentLog);
  log->set("log_type", "error");
  log->set("content", "boom");
  session->append("logs", log);
  auto decision = make_record(HumanDecision);
  decision->set("question", "q");
  p->append("decisions", decision);
  session->append("decisions", decision);
  // Only the customer is added. Project, session, log and decision are saved because they hang on
  // it through nested collections.
  s.add(customer);
  s.commit();
  ASSERT_EQ(one("SELECT customer_id FROM projects"), customer->key());
  ASSERT_EQ(one("SELECT session_id FROM human_decisions"), session->key());
  const auto updated = one("SELECT updated_at::text FROM projects");

  Session d(*db_);
  d.remove(d.get(Customer, customer->key()));
  // The two removals act differently on what hangs below. The project stays and loses its
  // customer_id, the session's log is deleted with it, and the decision stays with its session_id
  // cleared.
  d.remove(d.get(DevelopmentSession, session->key()));
  d.commit();
  EXPECT_EQ(rows_of("customers"), 0u);
  EXPECT_EQ(one("SELECT coalesce(customer_id::text, 'NULL') FROM projects"), "NULL");
  EXPECT_NE(one("SELECT updated_at::text FROM projects"), updated);  // the data layer's UPDATE
  EXPECT_EQ(rows_of("development_sessions"), 0u);
  EXPECT_EQ(rows_of("development_logs"), 0u);
  EXPECT_EQ(one("SELECT coalesce(session_id::text, 'NULL') FROM human_decisions"), "NULL");
}

TEST_F(SessionTest, ProjectRemovedFromItsCustomerStaysWithoutOne) {
  Session s(*db_);
  auto customer = make_record(Customer);
  customer->set("full_name", "Bo");
  customer->set("email", "bo@example.com");
  for (const char* title : {"stays", "leaves"}) {
    auto p = make_record(Project);
    p->set("title", title);
    customer->append("projects", p);
  }
  s.add(customer);
  s.commit();

  Session t(*db_);
  auto& projects = t.children(t.get(Customer, customer->key()), "projects");
  ASSERT_EQ(projects.size(), 2u);
  // The project leaves the collection but is not deleted. The commit clears customer_id, since a
  // project can exist without a customer.
  std::erase_if(projects, [](const RecordPtr& p) { return p->get_string("title") == "leaves"; });
  t.commit();
  EXPECT_EQ(rows_of("projects"), 2u);
  EXPECT_EQ(one("SELECT string_agg(title || '=' || coalesce(customer_id::text, 'none'), ',' ORDER BY title) "
                "FROM projects"),
            "leaves=none,stays=" + customer->key());
}

TEST_F(SessionTest, ReferenceOnlyChildrenBlockTheProjectsDeletion) {
  struct Case {
    const Table* table;
    Json values;
  };
  // These tables refer to the project by project_id but are set up here without a collection on
  // it. Removing the project therefore leaves their rows alone, and the database rejects the
  // deletion with 23503.
  const std::vector<Case> cases = {
      {&AgentInstruction, {{"instruction", "go"}}},
      {&QAQuestion, {{"question", "q"}}},
      {&QABugReport, {{"bug_id", "B"}, {"title", "t"}}},
      {&PreviewSession, {{"instance_name", "vm"}, {"target_url", "u"}}},
      {&DemoAccess, Json::object()},
      {&DemoFeedback, {{"comment", "c"}}},
      {&AgentTokenUsage, {{"agent_name", "qa"}}},
      {&ReleaseChecklist, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table->name());
    Session s(*db_);
    auto p = stored_project(s);
    auto child = make_record(*c.table);
    child->set("project_id", p->key());
    for (const auto& [column, value] : c.values.items()) child->set(column, value);
    s.add(child);
    s.commit();
    s.remove(p);
    EXPECT_EQ(sqlstate_of([&] { s.commit(); }), "23503");
    s.rollback();
    EXPECT_EQ(one("SELECT count(*) FROM " + c.table->name()), "1");
    // Clearing the child table by hand removes the obstacle. The same project can then be deleted,
    // which shows that this one reference was the cause and leaves the tables empty for the next
    // case.
    sql("DELETE FROM " + c.table->name());
    Session t(*db_);
    t.remove(t.get(Project, p->key()));
    t.commit();
    EXPECT_EQ(rows_of("projects"), 0u);
  }
}

TEST_F(SessionTest, SessionNamedByABugReportCannotBeDeleted) {
  Session s(*db_);
  auto p = stored_project(s);
  auto session = make_record(DevelopmentSession);
  p->append("sessions", session);
  s.commit();
  auto bug = make_record(QABugReport);
  bug->set("project_id", p->key());
  bug->set("bug_id", "B-2");
  bug->set("title", "t");
  // The report names the session in a plain reference column. The removal does not clear it as it
  // does for a decision's session_id, so the foreign key blocks the deletion.
  bug->set("fix_session_id", session->key());
  s.add(bug);
  s.commit();
  s.remove(session);
  EXPECT_EQ(sqlstate_of([&] { s.commit(); }), "23503");
}

TEST_F(SessionTest, NavigationFollowsReferences) {
  Session s(*db_);
  auto p = stored_project(s);
  auto m = make_record(ProjectMessage);
  m->set("sender", MessageSender::system);
  m->set("message_text", "x");
  p->append("messages", m);
  s.commit();
  Session t(*db_);
  auto message = t.find(ProjectMessage).at(0);
  auto parent = t.parent(message, "project");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->key(), p->key());
  EXPECT_EQ(t.get(Project, p->key()), parent);  // one object per row in a session
  // A reference that is null gives a null pointer, whereas a name that is no reference or
  // collection of the table throws. Callers can thus tell an absent parent from a misspelt one.
  EXPECT_EQ(t.parent(parent, "customer"), nullptr);
  EXPECT_THROW(t.parent(message, "plan"), std::invalid_argument);
  EXPECT_THROW(t.children(parent, "instructions"), std::invalid_argument);
}

TEST_F(SessionTest, RecordOfAClosedSessionCanBeChangedInAnother) {
  RecordPtr p;
  {
    Session s(*db_);
    p = stored_project(s, "first");
  }
  p->set("title", "second");
  Session t(*db_);
  // The record outlives its session and still counts as stored. Adding it leads to an UPDATE of
  // the existing row; a second INSERT with the same key would violate the primary key.
  t.add(p);
  t.commit();
  EXPECT_EQ(one("SELECT title FROM projects"), "second");
}

// A type of its own lets the test see that the handler's exception arrives with its type and
// message intact, not wrapped in an error of the library.
struct HandlerFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(SessionTest, GetDbClosesTheSessionWhateverTheHandlerDoes) {
  // With a single connection and no overflow, an idle count of 1 means that the session has given
  // back the only one there is.
  auto& p = pool(PoolOptions{.pool_size = 1, .max_overflow = 0});
  auto insert = [](Session& s) {
    auto c = make_record(Config);
    c->set("key", "k");
    c->set("value", "v");
    s.add(c);
    s.flush();
  };
  try {
    get_db(p, [&](Session& s) {
      insert(s);
      throw HandlerFailed("handler broke");
    });
    FAIL() << "no error";
  } catch (const HandlerFailed& e) {
    EXPECT_STREQ(e.what(), "handler broke");  // unchanged
  }
  EXPECT_EQ(p.idle_count(), 1u);  // the connection went back
  EXPECT_EQ(rows_of("config"), 0u);  // flushed but never committed

  // get_db never commits on its own; the handler's result comes back.
  auto keys = get_db(p, [&](Session& s) {
    // The count is taken inside the session, where the flushed row is visible, and gives 1.
    // Outside it the table stays empty. Inserting the same key k three times works because the
    // first two attempts were discarded.
    insert(s);
    return s.find(Config).size();
  });
  EXPECT_EQ(keys, 1u);
  EXPECT_EQ(rows_of("config"), 0u);
  get_db(p, [&](Session& s) {
    insert(s);
    s.commit();
  });
  EXPECT_EQ(rows_of("config"), 1u);
  EXPECT_EQ(p.idle_count(), 1u);
}

}  // namespace
}  // namespace quorvane::db

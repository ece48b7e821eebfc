// The platform's 26 tables, written once; the DDL below is derived from them.
#include "quorvane/db/schema.hpp"

#include <cctype>
#include <stdexcept>

namespace quorvane::db {

// Turns the stringized enumerator list into labels, keeping their order so that a label's position
// equals the value of its enumerator. For FeedbackStatus, "new_, acknowledged, resolved" gives
// new, acknowledged and resolved at 0, 1 and 2.
EnumType::EnumType(std::string name, std::string_view labels) : name_(std::move(name)) {
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values.
  for (char c : name_) type_name_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  std::string current;
  auto finish = [&] {
    // Strips a single trailing underscore, so new_ becomes new. Underscores inside a label, as in
    // plan_sent, are kept. Empty pieces are dropped without taking a position.
    if (!current.empty() && current.back() == '_') current.pop_back();
    if (!current.empty()) labels_.push_back(current);
    current.clear();
  };
  for (char c : labels) {
    if (c == ',') {
      finish();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      current.push_back(c);
    }
  }
  // The last label has no comma after it, so it is stored here.
  finish();
}

// The search is linear and case-sensitive. Record::get_enum casts the result straight back to the
// enumerator, so labels_ must stay in the declaration order of the C++ enum.
std::size_t EnumType::index_of(std::string_view label) const {
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i] == label) return i;
  }
  return std::string_view::npos;
}

// Defines type() for one enumeration, with the enum name and member list turned into strings by
// the preprocessor. The instance is a function-local static, so it is built on first use, which
// lets the table constants below call enumeration<E>() during static initialization. Having one
// instance per enumeration is also what lets Record::check_enum compare pointers.
#define QUORVANE_DB_DEFINE_ENUM(Name, ...)                      \
  const EnumType& EnumTraits<Name>::type() {                    \
    static const EnumType instance{#Name, #__VA_ARGS__};        \
    return instance;                                            \
  }
QUORVANE_DB_ENUMS(QUORVANE_DB_DEFINE_ENUM)
#undef QUORVANE_DB_DEFINE_ENUM

Type uuid() { return {Kind::uuid}; }
Type varchar(int length) { return {Kind::varchar, length}; }
Type text() { return {Kind::text}; }
Type integer() { return {Kind::integer}; }
// Precision travels in Type::length, the field that holds the bound for varchar. numeric(10, 2)
// therefore allows ten digits in total, two of them after the point, up to 99999999.99.
Type numeric(int precision, int scale) { return {Kind::numeric, precision, scale}; }
Type boolean() { return {Kind::boolean}; }
Type date() { return {Kind::date}; }
Type timestamp() { return {Kind::timestamp}; }
Type json() { return {Kind::json}; }

// The result goes unquoted into the column line of CREATE TABLE, except for an enumeration, whose
// lower-case type name is quoted to match the name used by create_enum_sql.
std::string sql_type(const Type& type) {
  switch (type.kind) {
    case Kind::uuid: return "uuid";
    case Kind::varchar: return "character varying(" + std::to_string(type.length) + ")";
    case Kind::text: return "text";
    case Kind::integer: return "integer";
    case Kind::numeric:
      return "numeric(" + std::to_string(type.length) + ", " + std::to_string(type.scale) + ")";
    case Kind::boolean: return "boolean";
    case Kind::date: return "date";
    case Kind::timestamp: return "timestamp without time zone";
    case Kind::json: return "json";
    case Kind::enumeration: return quote_ident(type.enumeration->type_name());
  }
  // Reached only if kind holds a value outside the enumerators handled above. A new Kind needs its
  // own case here.
  throw std::logic_error("unknown column type");
}

// Starts a column that is nullable, unindexed and without defaults. The builders below then add
// properties to it.
Column col(std::string name, Type type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// Like the other builders, this changes a copy and returns it, so calls can be chained on
// temporaries and a call whose result is dropped has no effect.
Column Column::not_null() const { auto c = *this; c.nullable = false; return c; }
// A primary key column is also made NOT NULL, so the table definitions need no separate not_null()
// after key().
Column Column::key() const { auto c = *this; c.primary_key = true; c.nullable = false; return c; }
// Yields a UNIQUE constraint inside CREATE TABLE, whereas unique_indexed() yields a separate
// CREATE UNIQUE INDEX named with the ix_ prefix. Both reject duplicates, but they create
// differently named database objects.
Column Column::unique_key() const { auto c = *this; c.unique = true; return c; }
Column Column::indexed() const { auto c = *this; c.index = true; return c; }
Column Column::unique_indexed() const { auto c = *this; c.unique_index = true; return c; }
// The expression is pasted verbatim after DEFAULT, so it must be complete SQL with any string
// literal already quoted, such as now().
Column Column::server(std::string expression) const {
  auto c = *this;
  c.server_default = std::move(expression);
  return c;
}
// A column has a single app_default slot, so a later app(), app_uuid() or app_sequence() in the
// chain replaces the earlier one. A server default is stored separately and can exist beside it.
Column Column::app(Json value) const {
  auto c = *this;
  c.app_default = {AppDefault::Kind::value, std::move(value), {}};
  return c;
}
Column Column::app_uuid() const {
  auto c = *this;
  c.app_default = {AppDefault::Kind::uuid4, nullptr, {}};
  return c;
}
Column Column::app_sequence(std::string sequence) const {
  auto c = *this;
  c.app_default = {AppDefault::Kind::sequence, nullptr, std::move(sequence)};
  return c;
}
// The table name drives the FOREIGN KEY clause, and the reference name only serves
// Table::reference(). With the reference left out, the constraint is still created but the column
// cannot be looked up as a reference.
Column Column::fk(std::string table, std::string reference) const {
  auto c = *this;
  c.references = std::move(table);
  c.reference_name = std::move(reference);
  return c;
}

Table::Table(std::string name, std::string record, std::vector<Column> columns, std::vector<Index> indexes,
             std::vector<Relationship> relationships)
    : name_(std::move(name)),
      record_(std::move(record)),
      columns_(std::move(columns)),
      indexes_(std::move(indexes)),
      relationships_(std::move(relationships)) {
  // Starts at one past the last position as a "not found" mark, which the check after the loop
  // tests. If several columns are marked as keys, the last one is taken, because the DDL and
  // Record::key() work with a single key column.
  primary_key_ = columns_.size();
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].primary_key) primary_key_ = i;
  }
  // For the tables defined below this runs during static initialization, where an uncaught
  // exception ends the program, so a definition without a key shows up at startup.
  if (primary_key_ == columns_.size()) throw std::logic_error("table " + name_ + " has no primary key");
}

// The position returned here is also the index into a Record's value and flag vectors, so the
// column order must not change while records exist.
std::size_t Table::position(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == column) return i;
  }
  return std::string_view::npos;
}

// Turns the npos of position() into an exception, so callers can index columns_ or a record's
// vectors with the result without checking it.
std::size_t Table::require(std::string_view column) const {
  auto i = position(column);
  if (i == std::string_view::npos) {
    throw std::invalid_argument(std::string("table ") + name_ + " has no column " + std::string(column));
  }
  return i;
}

// Returns a reference into relationships_, valid as long as the table lives. The error names the
// record type, for example "Customer has no collection messages".
const Relationship& Table::relationship(std::string_view name) const {
  for (const auto& r : relationships_) {
    if (r.name == name) return r;
  }
  throw std::invalid_argument(record_ + " has no collection " + std::string(name));
}

// Finds the foreign key column behind a navigation name: on ProjectMessage, "project" gives
// project_id. Columns without a reference name are skipped, so foreign keys declared without one
// are never returned.
const Column& Table::reference(std::string_view name) const {
  for (const auto& c : columns_) {
    if (!c.reference_name.empty() && c.reference_name == name) return c;
  }
  throw std::invalid_argument(record_ + " has no reference " + std::string(name));
}

namespace {

const char* const NOW = "now()";
// Used in the ref_number definition and in the sequence list of Base(). Both must name the same
// sequence, because the column default refers to it.
const char* const REF_SEQ = "project_ref_seq";

// The key is generated by the data layer and has no server default, so an INSERT written by hand
// must supply the id.
Column id() { return col("id", uuid()).key().app_uuid(); }
Column created_at() { return col("created_at", timestamp()).not_null().server(NOW); }
// The server default covers the insert, and touch_on_update asks the data layer to refresh the
// value on later updates. The flag has no builder, so it is set on the finished column. The DDL
// does not carry it, so an UPDATE issued outside the data layer leaves the old time in place.
Column updated_at() {
  auto c = col("updated_at", timestamp()).not_null().server(NOW);
  c.touch_on_update = true;
  return c;
}
// Standard link to a project: required, indexed as ix_<table>_project_id, and reachable under the
// reference name "project".
Column project_id() { return col("project_id", uuid()).not_null().indexed().fk("projects", "project"); }
Json empty_list() { return Json::array(); }

// Describes a collection whose children are deleted with the parent. The default key and back
// reference match the column made by project_id(), so other parents pass both, as
// DevelopmentSession does with "session_id" and "session".
Relationship owns(std::string name, std::string child, std::string key = "project_id",
                  std::string back = "project") {
  return {std::move(name), std::move(child), std::move(key), std::move(back), Cascade::all_delete_orphan};
}

}  // namespace

namespace tables {

// Client-project tables.

const Table Customer{"customers", "Customer", {
    id(),
    col("full_name", varchar(500)).not_null(),
    col("email", varchar(500)).not_null().unique_indexed(),
    col("company", varchar(500)),
    col("phone", varchar(100)),
    col("address", text()),
    col("source", varchar(50)).app("website"),
    col("crm_contact_id", uuid()).indexed(),
    col("notes", text()),
    created_at(),
    updated_at(),
  }, {}, {
    {"projects", "projects", "customer_id", "customer", Cascade::set_null},
  }};

// ref_number has two sources for its number: the data layer takes it from the sequence, and the
// server default nextval('project_ref_seq'::regclass) covers inserts made elsewhere. PostgreSQL
// resolves the regclass literal when the table is created, so the sequence must exist first.
// customer_id is nullable, which the set_null cascade of Customer's projects needs.
const Table Project{"projects", "Project", {
    id(),
    col("ref_number", integer()).unique_indexed().app_sequence(REF_SEQ)
        .server(std::string("nextval(") + "'" + REF_SEQ + "'::regclass)"),
    col("source", enumeration<ProjectSource>()).not_null().indexed().app("freelancer"),
    col("freelancer_project_id", integer()).unique_indexed(),
    col("customer_id", uuid()).indexed().fk("customers", "customer"),
    col("title", varchar(500)).not_null(),
    col("project_type", varchar(50)),
    col("description", text()),
    col("project_md", text()),
    col("questionnaire", text()),
    col("owner_answers", text()),
    col("delivery_plan", text()),
    col("bid_amount", numeric(10, 2)),
    col("bid_description", text()),
    col("bid_status", enumeration<BidStatus>()).not_null().indexed().app("discovered"),
    col("bid_placed_at", timestamp()),
    col("awarded_at", timestamp()),
    col("github_repo_url", varchar(500)),
    col("docker_image_url", varchar(500)),
    col("docker_exposed_port", integer()),
    col("docker_build_commit_sha", varchar(40)),
    col("docker_build_log", text()),
    col("sentry_dsn", varchar(500)),
    col("sentry_project_slug", varchar(200)),
    col("freelancer_owner_id", integer()).indexed(),
    col("owner_username", varchar(200)),
    col("client_name", varchar(500)),
    col("client_email", varchar(500)),
    col("intake_session_id", varchar(100)),
    col("attachments", json()).app(empty_list()),
    col("completion_pct", integer()).app(0),
    col("managed_by", varchar(30)).not_null().indexed().app("pm_agent"),
    created_at(),
    updated_at(),
  }, {}, {
    owns("messages", "project_messages"),
    owns("sessions", "development_sessions"),
    owns("decisions", "human_decisions"),
    owns("reports", "daily_reports"),
    owns("time_entries", "time_entries"),
    owns("features", "project_features"),
    owns("tasks", "project_tasks"),
    owns("smoke_test_plans", "smoke_test_plans"),
    owns("smoke_test_results", "smoke_test_results"),
    owns("deployment_plans", "deployment_plans"),
  }};

// freelancer_message_id is unique but nullable. PostgreSQL does not treat nulls as equal in a
// unique constraint, so any number of messages may lack it while a given id is stored only once.
const Table ProjectMessage{"project_messages", "ProjectMessage", {
    id(),
    project_id(),
    col("sender", enumeration<MessageSender>()).not_null(),
    col("message_text", text()).not_null(),
    col("freelancer_message_id", integer()).unique_key(),
    created_at(),
  }};

// The two collections end differently when a session is deleted: its logs go with it, while its
// decisions stay and lose their session_id. Those decisions are also owned by the project, so they
// remain reachable there.
const Table DevelopmentSession{"development_sessions", "DevelopmentSession", {
    id(),
    project_id(),
    col("status", enumeration<SessionStatus>()).not_null().indexed().app("queued"),
    col("compute_instance_id", varchar(200)),
    col("iteration_count", integer()).app(0),
    col("claude_md", text()),
    col("dev_plan", text()),
    col("dev_plan_approved", boolean()).app(false),
    col("input_tokens", integer()).app(0),
    col("output_tokens", integer()).app(0),
    col("claimed_by", varchar(200)),
    col("claimed_at", timestamp()),
    col("started_at", timestamp()),
    col("ended_at", timestamp()),
  }, {}, {
    owns("logs", "development_logs", "session_id", "session"),
    {"decisions", "human_decisions", "session_id", "session", Cascade::set_null},
  }};

const Table DevelopmentLog{"development_logs", "DevelopmentLog", {
    id(),
    col("session_id", uuid()).not_null().indexed().fk("development_sessions", "session"),
    col("log_type", enumeration<LogType>()).not_null(),
    col("content", text()).not_null(),
    created_at(),
  }};

// Has two parents: a required project and an optional session. session_id must stay nullable,
// since deleting a session sets it to null.
const Table HumanDecision{"human_decisions", "HumanDecision", {
    id(),
    project_id(),
    col("session_id", uuid()).fk("development_sessions", "session"),
    col("question", text()).not_null(),
    col("answer", text()),
    col("status", enumeration<DecisionStatus>()).not_null().indexed().app("pending"),
    col("notified_at", timestamp()).server(NOW),
    col("answered_at", timestamp()),
    col("timeout_minutes", integer()).app(5),
  }};

// The unique index allows one report per project and date, so a second insert for the same day
// fails. The same date may appear for different projects.
const Table DailyReport{"daily_reports", "DailyReport", {
    id(),
    project_id(),
    col("report_date", date()).not_null(),
    col("commit_diff_summary", text()),
    col("claude_md_diff", text()),
    col("artifact_links", json()).app(empty_list()),
    created_at(),
  }, {
    {"ix_daily_reports_project_date", {"project_id", "report_date"}, true},
  }};

// The pair index is not unique, so a project can record the same milestone several times.
const Table TimeEntry{"time_entries", "TimeEntry", {
    id(),
    project_id(),
    col("milestone", enumeration<ProjectMilestone>()).not_null().indexed(),
    col("notes", text()),
    col("triggered_by", varchar(100)),
    created_at(),
  }, {
    {"ix_time_entries_project_milestone", {"project_id", "milestone"}, false},
  }};

// Declares "project" as a reference, but Project lists no matching collection, so these rows are
// found by querying project_id and not through Record::collection().
const Table AgentInstruction{"agent_instructions", "AgentInstruction", {
    id(),
    project_id(),
    col("target_agent", varchar(50)).not_null().indexed().app("dev-agent"),
    col("instruction", text()).not_null(),
    col("response", text()),
    col("status", enumeration<InstructionStatus>()).not_null().indexed().app("pending"),
    created_at(),
    col("acknowledged_at", timestamp()),
    col("responded_at", timestamp()),
  }};

// Keyed by its own text column instead of a generated uuid, so the caller must set key before
// inserting. Foreign keys in this schema refer to a column called id, so this table cannot be a
// parent as it stands.
const Table Config{"config", "Config", {
    col("key", varchar(200)).key(),
    col("value", varchar(2000)).not_null(),
    col("description", varchar(500)),
  }};

// Delivery, QA and operations tables.

const Table OpensourceContribution{"opensource_contributions", "OpensourceContribution", {
    id(),
    col("repo_full_name", varchar(500)).not_null(),
    col("repo_url", varchar(500)).not_null(),
    col("repo_stars", integer()),
    col("repo_language", varchar(100)),
    col("issue_number", integer()).not_null(),
    col("issue_title", varchar(1000)).not_null(),
    col("issue_url", varchar(500)).not_null(),
    col("issue_labels", json()).app(empty_list()),
    col("status", enumeration<ContributionStatus>()).not_null().indexed().app("researching"),
    col("fork_url", varchar(500)),
    col("fork_branch", varchar(200)),
    col("pr_number", integer()),
    col("pr_url", varchar(500)),
    col("pr_title", varchar(500)),
    col("analysis_summary", text()),
    col("implementation_plan", text()),
    col("commit_log", text()),
    col("analysis_duration_seconds", integer()),
    col("implementation_duration_seconds", integer()),
    col("error_message", text()),
    created_at(),
    updated_at(),
  }, {
    {"ix_oss_repo_issue", {"repo_full_name", "issue_number"}, true},
  }};

// Uniqueness of name comes from a table constraint, while the index on status is a separate,
// non-unique ix_portfolio_projects_status.
const Table PortfolioProject{"portfolio_projects", "PortfolioProject", {
    id(),
    col("name", varchar(200)).not_null().unique_key(),
    col("title", varchar(500)).not_null(),
    col("description", text()),
    col("skill", varchar(200)).not_null(),
    col("tech_stack", json()).app(empty_list()),
    col("github_url", varchar(500)),
    col("live_url", varchar(500)),
    col("screenshot_url", varchar(500)),
    col("docker_image_url", varchar(500)),
    col("docker_exposed_port", integer()),
    col("docker_build_commit_sha", varchar(40)),
    col("status", enumeration<PortfolioStatus>()).not_null().indexed().app("building"),
    col("build_log", text()),
    col("error_message", text()),
    col("instruction", text()),
    col("instruction_status", varchar(50)),
    created_at(),
    updated_at(),
  }};

// instance_name is unique across the whole table, not per project, so two preview sessions cannot
// share a name even when they belong to different projects.
const Table PreviewSession{"preview_sessions", "PreviewSession", {
    id(),
    project_id(),
    col("instance_name", varchar(200)).not_null(),
    col("instance_ip", varchar(50)),
    col("target_url", varchar(500)).not_null(),
    col("status", enumeration<PreviewSessionStatus>()).not_null().app("starting"),
    col("started_at", timestamp()),
    col("last_activity", timestamp()).server(NOW),
    created_at(),
  }, {
    {"ix_preview_sessions_instance", {"instance_name"}, true},
  }};

// token gets its own random uuid on insert, separate from id, and has a unique index for lookups.
// A null expires_at is allowed.
const Table DemoAccess{"demo_access", "DemoAccess", {
    id(),
    project_id(),
    col("token", uuid()).not_null().unique_indexed().app_uuid(),
    col("owner_email", varchar(500)),
    created_at(),
    col("expires_at", timestamp()),
  }};

// The status default is the stored label "new", not the C++ spelling new_. Defaults given as text
// are not checked against the enumeration here, so a renamed label must be changed in both places.
const Table DemoFeedback{"demo_feedback", "DemoFeedback", {
    id(),
    project_id(),
    col("feature_name", varchar(500)),
    col("comment", text()).not_null(),
    col("screenshot_url", varchar(500)),
    col("attachment_url", varchar(500)),
    col("status", enumeration<FeedbackStatus>()).not_null().app("new"),
    created_at(),
  }};

// The primary key is the instance_id, so an instance has one row that is updated in place.
// last_seen gets now() only on insert and is not marked touch_on_update, so updates have to set it
// themselves.
const Table ComponentHeartbeat{"component_heartbeats", "ComponentHeartbeat", {
    col("instance_id", varchar(200)).key(),
    col("component_name", varchar(100)).not_null().indexed(),
    col("hostname", varchar(100)).app(""),
    col("status", varchar(50)).app("online"),
    col("current_task", text()),
    col("last_seen", timestamp()).not_null().server(NOW),
  }};

// Each confirmation is a flag with its own timestamp. No constraint ties the pair together, so
// code that changes one must also change the other.
const Table ProjectFeature{"project_features", "ProjectFeature", {
    id(),
    project_id(),
    col("name", varchar(500)).not_null(),
    col("description", text()),
    col("dev_confirmed", boolean()).app(false),
    col("dev_confirmed_at", timestamp()),
    col("qa_confirmed", boolean()).app(false),
    col("qa_confirmed_at", timestamp()),
    col("client_confirmed", boolean()).app(false),
    col("client_confirmed_at", timestamp()),
    created_at(),
    updated_at(),
  }};

// status is free text of up to 50 characters rather than an enumeration, so it is written with the
// plain Record::set() and the database does not check its values against a list.
const Table ProjectTask{"project_tasks", "ProjectTask", {
    id(),
    project_id(),
    col("title", varchar(500)).not_null(),
    col("description", text()),
    col("status", varchar(50)).app("pending"),
    col("assigned_to", varchar(50)).app("client"),
    col("created_by", varchar(100)),
    col("blocking", boolean()).app(false),
    col("completed_at", timestamp()),
    created_at(),
    updated_at(),
  }};

// A plan owns its results through plan_id, and the project owns the same rows through project_id,
// so a result belongs to two collections.
const Table SmokeTestPlan{"smoke_test_plans", "SmokeTestPlan", {
    id(),
    project_id(),
    col("name", varchar(200)).not_null(),
    col("plan_type", varchar(50)).app("smoke"),
    col("steps", json()).app(empty_list()),
    col("base_url", varchar(500)),
    col("approved", boolean()).app(false),
    col("claimed_by", varchar(200)),
    col("claimed_at", timestamp()),
    created_at(),
    updated_at(),
  }, {}, {
    owns("results", "smoke_test_results", "plan_id", "plan"),
  }};

// Both plan_id and project_id are required. The constraints check each key separately, not that
// the plan belongs to that project, so the writer must keep them consistent.
const Table SmokeTestResult{"smoke_test_results", "SmokeTestResult", {
    id(),
    col("plan_id", uuid()).not_null().indexed().fk("smoke_test_plans", "plan"),
    project_id(),
    col("passed", boolean()).app(false),
    col("total_steps", integer()).app(0),
    col("passed_steps", integer()).app(0),
    col("failed_steps", integer()).app(0),
    col("step_results", json()).app(empty_list()),
    col("screenshots", json()).app(empty_list()),
    col("recording_url", varchar(500)),
    col("duration_ms", integer()).app(0),
    col("errors", json()).app(empty_list()),
    col("run_at", timestamp()).not_null().server(NOW),
  }};

const Table BuildArtifact{"build_artifacts", "BuildArtifact", {
    id(),
    col("agent_slug", varchar(100)).not_null().indexed(),
    col("agent_name", varchar(200)).not_null(),
    col("version", varchar(100)).not_null(),
    col("filename", varchar(500)).not_null(),
    col("download_url", varchar(1000)).not_null(),
    col("file_size", integer()).app(0),
    col("platform", varchar(50)).app("linux"),
    col("commit_sha", varchar(50)),
    col("built_at", timestamp()).not_null().server(NOW),
  }};

// session_id is a real foreign key without a reference name: the database enforces it, but
// reference("session") throws for this table.
const Table DeploymentPlan{"deployment_plans", "DeploymentPlan", {
    id(),
    project_id(),
    col("session_id", uuid()).fk("development_sessions"),
    col("requested_by", varchar(100)).app("pm_agent"),
    col("created_by", varchar(100)).app("devops_agent"),
    col("code_review_summary", text()),
    col("strategy", text()),
    col("infrastructure_notes", text()),
    col("estimated_time_minutes", integer()),
    col("status", enumeration<DeploymentPlanStatus>()).not_null().indexed().app("draft"),
    col("edited_strategy", text()),
    col("reviewer_notes", text()),
    col("reviewed_at", timestamp()),
    col("reviewed_by", varchar(200)),
    col("vm_instance_name", varchar(200)),
    col("vm_zone", varchar(100)).app("asia-southeast1-b"),
    col("test_url", varchar(500)),
    col("vm_status", varchar(50)),
    col("claimed_by", varchar(200)),
    col("claimed_at", timestamp()),
    created_at(),
    updated_at(),
  }};

const Table QAQuestion{"qa_questions", "QAQuestion", {
    id(),
    project_id(),
    col("question", text()).not_null(),
    col("context", text()),
    col("priority", varchar(10)).app("P2"),
    col("answer", text()),
    col("status", varchar(20)).app("pending"),
    col("asked_by", varchar(50)).app("qa_agent"),
    col("answered_at", timestamp()),
    created_at(),
    updated_at(),
  }};

// fix_session_id has a foreign key but no reference name, and it is nullable, so a report can be
// stored before any session is linked to it.
const Table QABugReport{"qa_bug_reports", "QABugReport", {
    id(),
    project_id(),
    col("bug_id", varchar(20)).not_null(),
    col("title", varchar(500)).not_null(),
    col("severity", varchar(20)).app("medium"),
    col("description", text()),
    col("steps_to_reproduce", text()),
    col("expected_result", text()),
    col("actual_result", text()),
    col("screenshot_url", varchar(500)),
    col("status", varchar(20)).app("open"),
    col("assigned_to", varchar(50)),
    col("fix_session_id", uuid()).fk("development_sessions"),
    col("sentry_issue_id", varchar(50)).indexed(),
    col("component", varchar(100)),
    col("root_cause", text()),
    col("fix_summary", text()),
    col("pr_url", varchar(500)),
    created_at(),
    updated_at(),
  }};

// No navigation property at all: the key refers to projects without a reference name.
const Table AgentTokenUsage{"agent_token_usage", "AgentTokenUsage", {
    id(),
    col("project_id", uuid()).not_null().indexed().fk("projects"),
    col("agent_name", varchar(50)).not_null(),
    col("session_id", uuid()),
    col("input_tokens", integer()).app(0),
    col("output_tokens", integer()).app(0),
    col("model", varchar(100)).app("claude-sonnet-4-20250514"),
    col("operation", varchar(100)),
    created_at(),
  }, {
    {"ix_agent_token_usage_project_agent", {"project_id", "agent_name"}, false},
  }};

// checklist defaults to an empty object, unlike the other json defaults in this schema, which are
// empty lists. Readers should expect keys here, not positions.
const Table ReleaseChecklist{"release_checklists", "ReleaseChecklist", {
    id(),
    project_id(),
    col("version", varchar(20)),
    col("checklist", json()).app(Json::object()),
    col("release_notes", text()),
    col("status", varchar(20)).app("in_progress"),
    created_at(),
    updated_at(),
  }};

}  // namespace tables

const Table& Schema::table(std::string_view name) const {
  for (const auto* t : tables) {
    if (t->name() == name) return *t;
  }
  throw std::invalid_argument("no table " + std::string(name));
}

const Schema& Base() {
  using namespace tables;
  // Built once, on the first call. Entries are addresses of the table constants above, so nothing
  // is copied, and the same Table object serves both lookups and records. The order matters when
  // tables are created in sequence, because a FOREIGN KEY clause needs its parent to exist:
  // customers precede projects, and development_sessions precede human_decisions. A new table must
  // be added here, after its parents, or Schema::table() will not find it.
  static const Schema schema{
      {
#define QUORVANE_DB_ENUM_ENTRY(Name, ...) &EnumTraits<Name>::type(),
          QUORVANE_DB_ENUMS(QUORVANE_DB_ENUM_ENTRY)
#undef QUORVANE_DB_ENUM_ENTRY
      },
      {REF_SEQ},
      {&Customer, &Project, &ProjectMessage, &DevelopmentSession, &DevelopmentLog, &HumanDecision,
       &DailyReport, &TimeEntry, &AgentInstruction, &Config, &OpensourceContribution, &PortfolioProject,
       &PreviewSession, &DemoAccess, &DemoFeedback, &ComponentHeartbeat, &ProjectFeature, &ProjectTask,
       &SmokeTestPlan, &SmokeTestResult, &BuildArtifact, &DeploymentPlan, &QAQuestion, &QABugReport,
       &AgentTokenUsage, &ReleaseChecklist},
  };
  return schema;
}

// Quoted identifiers keep their case and may match SQL keywords. An embedded quote is doubled, so
// a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Doubles single quotes only and leaves backslashes as they are, which is right for PostgreSQL's
// standard_conforming_strings mode.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// Labels are written in enumerator order, which PostgreSQL also uses to sort and compare the type.
// DecisionStatus gives CREATE TYPE "decisionstatus" AS ENUM ('pending', 'answered', 'timeout').
// The type must exist before a table that uses it.
std::string create_enum_sql(const EnumType& type) {
  std::string sql = "CREATE TYPE " + quote_ident(type.type_name()) + " AS ENUM (";
  for (std::size_t i = 0; i < type.labels().size(); ++i) {
    if (i) sql += ", ";
    sql += quote_literal(type.labels()[i]);
  }
  return sql + ")";
}

std::string create_sequence_sql(const std::string& sequence) {
  return "CREATE SEQUENCE " + quote_ident(sequence) + " START WITH 1 INCREMENT BY 1";
}

// Writes the columns first, then the primary key, unique constraints and foreign keys. Indexes are
// left to index_definitions(), and enum types, sequences and parent tables must already exist. A
// created_at column comes out as "created_at" timestamp without time zone DEFAULT now() NOT NULL.
std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE " + quote_ident(table.name()) + " (\n";
  for (const auto& c : table.columns()) {
    sql += "  " + quote_ident(c.name) + " " + sql_type(c.type);
    // Only server defaults reach the DDL. Values set with app() are unknown to the database, so an
    // INSERT outside the data layer must supply them for required columns such as projects.source.
    if (!c.server_default.empty()) sql += " DEFAULT " + c.server_default;
    if (!c.nullable) sql += " NOT NULL";
    sql += ",\n";
  }
  // Written for each table, since the Table constructor guarantees a key. That is why each column
  // line can end in a comma, while the later clauses put theirs in front.
  sql += "  PRIMARY KEY (" + quote_ident(table.primary_key().name) + ")";
  for (const auto& c : table.columns()) {
    if (c.unique) sql += ",\n  UNIQUE (" + quote_ident(c.name) + ")";
  }
  for (const auto& c : table.columns()) {
    // No ON DELETE action is given, so PostgreSQL refuses to delete a parent row that is still
    // referenced. The Cascade values are not part of the DDL, so children must be deleted or
    // detached before their parent.
    if (!c.references.empty()) {
      sql += ",\n  FOREIGN KEY (" + quote_ident(c.name) + ") REFERENCES " + quote_ident(c.references) +
             " (" + quote_ident("id") + ")";
    }
  }
  return sql + "\n)";
}

// Returns name and statement pairs, so a caller can refer to an index without parsing its SQL.
// Primary keys and UNIQUE constraints are absent, because PostgreSQL creates their indexes itself.
std::vector<IndexDefinition> index_definitions(const Table& table) {
  std::vector<IndexDefinition> out;
  auto add = [&](const std::string& name, const std::vector<std::string>& columns, bool unique) {
    std::string sql = std::string(unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + quote_ident(name) +
                      " ON " + quote_ident(table.name()) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) sql += ", ";
      sql += quote_ident(columns[i]);
    }
    out.push_back({name, sql + ")"});
  };
  for (const auto& c : table.columns()) {
    // A column marked both ways gets one index, and it is unique. For example, customers.email
    // gives CREATE UNIQUE INDEX "ix_customers_email" ON "customers" ("email").
    if (c.index || c.unique_index) add("ix_" + table.name() + "_" + c.name, {c.name}, c.unique_index);
  }
  // Named indexes keep the column order of their definition, so ("project_id", "milestone") also
  // serves searches by project_id alone. Their names must differ from the generated
  // ix_<table>_<column> ones, since index names are unique within a PostgreSQL schema.
  for (const auto& i : table.indexes()) add(i.name, i.columns, i.unique);
  return out;
}

}  // namespace quorvane::db

// The platform schema as data: enumerations, column types, tables, indexes and relationships.
// This metadata is the single description of every table; the DDL of create_tables and the data
// layer (Record, Session) are both driven by it, so a column is written exactly once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/json/json.hpp"

namespace quorvane::db {

// An enumeration stored as a PostgreSQL enum type named after it in lower case ("BidStatus" ->
// "bidstatus"), with its labels in order.
class EnumType {
 public:
  // labels: the comma-separated enumerator list as written in the C++ enum; a trailing underscore
  // marks a C++ keyword ("new_") and is not part of the label.
  EnumType(std::string name, std::string_view labels);
  const std::string& name() const { return name_; }
  const std::string& type_name() const { return type_name_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // Position of a label, or npos.
  std::size_t index_of(std::string_view label) const;

 private:
  std::string name_;
  std::string type_name_;
  std::vector<std::string> labels_;
};

template <class E>
struct EnumTraits;  // specialised for every enumeration of the schema

template <class E>
concept SchemaEnum = requires { EnumTraits<E>::type(); };

// Every enumeration of the schema: name, then its members in order.
#define QUORVANE_DB_ENUMS(X)                                                                          \
  X(ProjectSource, freelancer, direct)                                                                 \
  X(BidStatus, discovered, questions_sent, answers_received, plan_sent, bid_placed, awarded, rejected, \
    completed, intake_received, scope_approved, bug_discovered)                                        \
  X(MessageSender, agent, owner, system)                                                               \
  X(SessionStatus, queued, planning, plan_pending_review, running, paused_waiting_human, completed,    \
    failed)                                                                                            \
  X(LogType, tool_call, tool_result, thinking, error, decision_needed)                                 \
  X(DecisionStatus, pending, answered, timeout)                                                        \
  X(ProjectMilestone, project_awarded, code_committed, clarification_requested,                        \
    clarification_received, code_complete, qa_start, smoke_test_complete, sent_to_launchpad,           \
    client_viewed_app, client_feedback_received, changes_from_feedback, smoke_test_after_changes,      \
    resent_launchpad_link, client_logged_in_again, project_approved, release_binaries_created,         \
    shared_via_downloads, shared_source_code, project_complete, code_review_complete,                  \
    deployment_plan_created, deployment_plan_approved)                                                 \
  X(InstructionStatus, pending, acknowledged, completed)                                               \
  X(PortfolioStatus, building, built, published, failed)                                               \
  X(FeedbackStatus, new_, acknowledged, resolved)                                                      \
  X(PreviewSessionStatus, starting, running, stopped, failed)                                          \
  X(ContributionStatus, researching, analyzing, forked, implementing, testing, pr_opened, pr_merged,   \
    pr_closed, failed)                                                                                 \
  X(DeploymentPlanStatus, draft, pending_review, approved, rejected, provisioning,                     \
    provisioned_stopped, test_approved, running, testing, test_complete, completed, failed)

#define QUORVANE_DB_DECLARE_ENUM(Name, ...)      \
  enum class Name { __VA_ARGS__ };               \
  template <>                                    \
  struct EnumTraits<Name> {                      \
    static const EnumType& type();               \
  };
QUORVANE_DB_ENUMS(QUORVANE_DB_DECLARE_ENUM)
#undef QUORVANE_DB_DECLARE_ENUM

// The stored label of an enumeration member.
template <SchemaEnum E>
const std::string& label(E value) {
  return EnumTraits<E>::type().labels().at(static_cast<std::size_t>(value));
}

enum class Kind { uuid, varchar, text, integer, numeric, boolean, date, timestamp, json, enumeration };

struct Type {
  Kind kind = Kind::text;
  int length = 0;  // varchar bound, numeric precision
  int scale = 0;   // numeric scale
  const EnumType* enumeration = nullptr;
};

Type uuid();
Type varchar(int length);
Type text();
Type integer();
Type numeric(int precision, int scale);
Type boolean();
Type date();
Type timestamp();
Type json();
template <SchemaEnum E>
Type enumeration() {
  return Type{Kind::enumeration, 0, 0, &EnumTraits<E>::type()};
}

// The PostgreSQL spelling of a type ("character varying(500)", "bidstatus").
std::string sql_type(const Type& type);

// A value the data layer fills in on insert when the caller gave none.
struct AppDefault {
  enum class Kind { none, uuid4, value, sequence } kind = Kind::none;
  Json value;            // copied for every row, so lists and objects are never shared
  std::string sequence;  // for Kind::sequence
};

struct Column {
  std::string name;
  Type type;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;        // a unique constraint
  bool index = false;         // a plain single-column index
  bool unique_index = false;  // a single-column unique index
  std::string server_default; // SQL expression from this metadata, e.g. "now()"
  AppDefault app_default;
  bool touch_on_update = false;  // set to now() by every UPDATE of the data layer
  std::string references;        // parent table; the key refers to its "id"
  std::string reference_name;    // navigation property on the child ("project"), may be empty

  // Builders, for the schema definition.
  Column not_null() const;
  Column key() const;
  Column unique_key() const;
  Column indexed() const;
  Column unique_indexed() const;
  Column server(std::string expression) const;
  Column app(Json value) const;
  Column app_uuid() const;
  Column app_sequence(std::string sequence) const;
  Column fk(std::string table, std::string reference = {}) const;
};

Column col(std::string name, Type type);

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

enum class Cascade {
  all_delete_orphan,  // children saved and deleted with the parent; removed children deleted
  set_null,           // deleting the parent nulls the children's key
};

// A collection on the parent, paired with a reference on the child.
struct Relationship {
  std::string name;          // property of the parent ("messages")
  std::string child_table;   // "project_messages"
  std::string foreign_key;   // column of the child ("project_id")
  std::string back_reference;  // property of the child ("project")
  Cascade cascade = Cascade::all_delete_orphan;
};

class Table {
 public:
  Table(std::string name, std::string record, std::vector<Column> columns, std::vector<Index> indexes = {},
        std::vector<Relationship> relationships = {});

  const std::string& name() const { return name_; }
  const std::string& record() const { return record_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  const std::vector<Relationship>& relationships() const { return relationships_; }
  const Column& primary_key() const { return columns_[primary_key_]; }
  std::size_t primary_key_position() const { return primary_key_; }

  // Position of a column, or npos.
  std::size_t position(std::string_view column) const;
  // Throws std::invalid_argument for a column the table does not have.
  std::size_t require(std::string_view column) const;
  const Column& column(std::string_view column) const { return columns_[require(column)]; }
  // Throws std::invalid_argument for an unknown relationship.
  const Relationship& relationship(std::string_view name) const;
  // The column carrying a child's reference property ("project" -> project_id).
  const Column& reference(std::string_view name) const;

 private:
  std::string name_;
  std::string record_;
  std::vector<Column> columns_;
  std::vector<Index> indexes_;
  std::vector<Relationship> relationships_;
  std::size_t primary_key_ = 0;
};

// The records of the schema, one per table.
namespace tables {
extern const Table Customer;
extern const Table Project;
extern const Table ProjectMessage;
extern const Table DevelopmentSession;
extern const Table DevelopmentLog;
extern const Table HumanDecision;
extern const Table DailyReport;
extern const Table TimeEntry;
extern const Table AgentInstruction;
extern const Table Config;
extern const Table OpensourceContribution;
extern const Table PortfolioProject;
extern const Table PreviewSession;
extern const Table DemoAccess;
extern const Table DemoFeedback;
extern const Table ComponentHeartbeat;
extern const Table ProjectFeature;
extern const Table ProjectTask;
extern const Table SmokeTestPlan;
extern const Table SmokeTestResult;
extern const Table BuildArtifact;
extern const Table DeploymentPlan;
extern const Table QAQuestion;
extern const Table QABugReport;
extern const Table AgentTokenUsage;
extern const Table ReleaseChecklist;
}  // namespace tables

// The schema registry: every enumeration, sequence and table, parents before children.
struct Schema {
  std::vector<const EnumType*> enums;
  std::vector<std::string> sequences;
  std::vector<const Table*> tables;
  // Throws std::invalid_argument for an unknown table name.
  const Table& table(std::string_view name) const;
};
const Schema& Base();

// "name" with embedded quotes doubled: identifiers in SQL come only from this metadata.
std::string quote_ident(std::string_view name);
// 'text' with embedded quotes doubled, for enum labels in DDL.
std::string quote_literal(std::string_view text);

// The DDL of one object.
std::string create_enum_sql(const EnumType& type);
std::string create_sequence_sql(const std::string& sequence);
std::string create_table_sql(const Table& table);
struct IndexDefinition {
  std::string name;
  std::string sql;
};
// Every index of a table: single-column index marks, then the named ones.
std::vector<IndexDefinition> index_definitions(const Table& table);

}  // namespace quorvane::db

#include "quorvane/db/create_tables.hpp"

#include "quorvane/db/schema.hpp"
#include "quorvane/db/skill_queue_table.hpp"

namespace quorvane::db {

namespace {

bool type_exists(Connection& c, const std::string& name) {
  std::vector<Param> params{name};
  return !c.exec("SELECT 1 FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace "
                 "WHERE n.nspname = current_schema() AND t.typname = $1",
                 params)
              .empty();
}

// Tables, sequences and indexes share one name space per schema.
bool relation_exists(Connection& c, const std::string& name) {
  std::vector<Param> params{name};
  return !c.exec("SELECT 1 FROM pg_class r JOIN pg_namespace n ON n.oid = r.relnamespace "
                 "WHERE n.nspname = current_schema() AND r.relname = $1",
                 params)
              .empty();
}

// Looked up by the relation's own oid: a catalog view or function over every schema's rows fails
// ("could not open relation") when another session drops one of them meanwhile.
bool column_exists(Connection& c, const std::string& table, const std::string& column) {
  std::vector<Param> params{table, column};
  return !c.exec("SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass(quote_ident(current_schema()) || '.' || "
                 "quote_ident($1)) AND attname = $2 AND NOT attisdropped",
                 params)
              .empty();
}

// The queue's state check as created; an older one lacks the later states.
bool states_current(Connection& c) {
  const auto rows = c.exec("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = "
                           "to_regclass(quote_ident(current_schema()) || '.skill_queue') "
                           "AND conname = 'skill_queue_state_check'");
  return !rows.rows.empty() && rows.rows.at(0).at(0).value_or("").find("orphaned") != std::string::npos;
}

bool is_table(const QueueObject& object) { return object.report.starts_with("table "); }

}  // namespace

std::vector<std::string> create_tables(Pool& pool) {
  const auto& schema = Base();
  auto connection = pool.checkout();
  std::vector<std::string> created;
  connection->exec("BEGIN");
  for (const auto* type : schema.enums) {
    if (type_exists(*connection, type->type_name())) continue;
    connection->exec(create_enum_sql(*type));
    created.push_back("type " + type->type_name());
  }
  for (const auto& sequence : schema.sequences) {
    if (relation_exists(*connection, sequence)) continue;
    connection->exec(create_sequence_sql(sequence));
    created.push_back("sequence " + sequence);
  }
  for (const auto* table : schema.tables) {
    if (!relation_exists(*connection, table->name())) {
      connection->exec(create_table_sql(*table));
      created.push_back("table " + table->name());
    }
    for (const auto& index : index_definitions(*table)) {
      if (relation_exists(*connection, index.name)) continue;
      connection->exec(index.sql);
      created.push_back("index " + index.name);
    }
  }
  // The queue's tables, then what later versions added to tables an earlier one made, then the
  // indexes (some of them over the added columns).
  for (const bool tables : {true, false}) {
    for (const auto& object : skill_queue_objects()) {
      if (is_table(object) != tables || relation_exists(*connection, object.name)) continue;
      connection->exec(object.sql);
      created.push_back(object.report);
    }
    if (!tables) break;
    for (const auto& column : skill_queue_columns()) {
      if (column_exists(*connection, column.table, column.name)) continue;
      // Names and definitions are this program's own constants.
      connection->exec("ALTER TABLE " + column.table + " ADD COLUMN " + column.name + " " + column.definition);
      created.push_back("column " + column.table + "." + column.name);
    }
    if (!states_current(*connection)) {
      connection->exec("ALTER TABLE skill_queue DROP CONSTRAINT IF EXISTS skill_queue_state_check");
      connection->exec(skill_queue_states_check());
      created.push_back("constraint skill_queue_state_check");
    }
  }
  connection->exec("COMMIT");
  return created;
}

std::vector<std::pair<std::string, bool>> table_presence(Pool& pool) {
  auto connection = pool.checkout();
  std::vector<std::pair<std::string, bool>> out;
  for (const auto* table : Base().tables) out.emplace_back(table->name(), relation_exists(*connection, table->name()));
  return out;
}

}  // namespace quorvane::db

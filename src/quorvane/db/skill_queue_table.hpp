// The fleet's shared skill list: one table beside the platform's, created with them. Instances of the
// portfolio agent claim rows with a short lease and fence every transition with the attempt number.
#pragma once

#include <string>
#include <vector>

namespace quorvane::db {

inline constexpr const char* SKILL_QUEUE_TABLE = "skill_queue";
inline constexpr const char* SKILL_QUEUE_COSTS_TABLE = "skill_queue_costs";

// A schema object of the queue: its name ("skill_queue", "ix_skill_queue_claimable"), what
// create_tables reports ("table skill_queue") and the statement that makes it.
struct QueueObject {
  std::string name;
  std::string report;
  std::string sql;
};

// The list, the fleet's cost, error and list tables, then the indexes, in creation order.
const std::vector<QueueObject>& skill_queue_objects();

// A column added to a queue table after its first release: create_tables adds it to a table made
// by an earlier version ("column skill_queue.spent").
struct QueueColumn {
  std::string table;
  std::string name;
  std::string definition;
};
const std::vector<QueueColumn>& skill_queue_columns();

// The statement that gives skill_queue its current list of states (after dropping an older one).
std::string skill_queue_states_check();

}  // namespace quorvane::db

#include "quorvane/db/skill_queue_table.hpp"

namespace quorvane::db {

namespace {

constexpr const char* STATES =
    "CHECK (state IN ('pending', 'running', 'publishing', 'completed', 'failed', 'withdrawn', 'orphaned'))";

}  // namespace

const std::vector<QueueObject>& skill_queue_objects() {
  // Lease times are timestamptz and only ever compared with the server's now(): the instances' own
  // clocks never decide who holds a skill. `attempt` is the fencing token, raised by every claim;
  // `spent` counts only the attempts a build used up (a lease given back for an outage spends none).
  static const std::vector<QueueObject> objects = {
      {"skill_queue", "table skill_queue",
       std::string("CREATE TABLE skill_queue ("
                   "skill text NOT NULL PRIMARY KEY, "
                   "position integer NOT NULL, "
                   "state varchar(20) NOT NULL DEFAULT 'pending' CONSTRAINT skill_queue_state_check ") +
           STATES +
           ", "
           "attempt integer NOT NULL DEFAULT 0, "
           "max_attempts integer NOT NULL DEFAULT 3 CHECK (max_attempts > 0), "
           "owner varchar(200), "
           "claimed_at timestamptz, "
           "lease_expires_at timestamptz, "
           "repo_name varchar(100) UNIQUE, "
           "github_url text, "
           "last_error text, "
           "updated_at timestamptz NOT NULL DEFAULT now(), "
           "spent integer NOT NULL DEFAULT 0, "
           "not_before timestamptz, "
           "fence_token integer, "
           "reserved_usd double precision)"},
      // What each coding run of every instance cost: the daily budget holds for the whole fleet.
      {"skill_queue_costs", "table skill_queue_costs",
       "CREATE TABLE skill_queue_costs ("
       "id bigserial PRIMARY KEY, "
       "instance_id varchar(200) NOT NULL, "
       "skill text NOT NULL, "
       "project text NOT NULL DEFAULT '', "
       "stage varchar(20) NOT NULL, "
       "cost_usd double precision NOT NULL DEFAULT 0, "
       "input_tokens bigint NOT NULL DEFAULT 0, "
       "output_tokens bigint NOT NULL DEFAULT 0, "
       "cache_read_tokens bigint NOT NULL DEFAULT 0, "
       "cache_creation_tokens bigint NOT NULL DEFAULT 0, "
       "outcome varchar(40) NOT NULL DEFAULT '', "
       "recorded_at timestamptz NOT NULL DEFAULT now(), "
       "line_no bigint, "
       "written_at timestamptz)"},
      // Why each attempt of a skill ended without completing it: --status SKILL shows the history.
      {"skill_queue_errors", "table skill_queue_errors",
       "CREATE TABLE skill_queue_errors ("
       "id bigserial PRIMARY KEY, "
       "skill text NOT NULL, "
       "attempt integer NOT NULL, "
       "instance_id varchar(200) NOT NULL, "
       "stage varchar(40) NOT NULL, "
       "reason text NOT NULL, "
       "recorded_at timestamptz NOT NULL DEFAULT now())"},
      // Each instance's own list as it last seeded it: a skill on none of them is withdrawn.
      {"skill_queue_lists", "table skill_queue_lists",
       "CREATE TABLE skill_queue_lists ("
       "instance_id varchar(200) NOT NULL, "
       "skill text NOT NULL, "
       "PRIMARY KEY (instance_id, skill))"},
      {"ix_skill_queue_costs_recorded_at", "index ix_skill_queue_costs_recorded_at",
       "CREATE INDEX ix_skill_queue_costs_recorded_at ON skill_queue_costs (recorded_at)"},
      // A ledger line sent twice (a batch resent after a restart) counts once.
      {"ix_skill_queue_costs_line", "index ix_skill_queue_costs_line",
       "CREATE UNIQUE INDEX ix_skill_queue_costs_line ON skill_queue_costs (instance_id, line_no)"},
      {"ix_skill_queue_errors_skill", "index ix_skill_queue_errors_skill",
       "CREATE INDEX ix_skill_queue_errors_skill ON skill_queue_errors (skill, id)"},
      // Only rows that can still be claimed: finished rows drop out of the index.
      {"ix_skill_queue_claimable", "index ix_skill_queue_claimable",
       "CREATE INDEX ix_skill_queue_claimable ON skill_queue (position, skill) "
       "WHERE state IN ('pending', 'running', 'publishing')"},
  };
  return objects;
}

const std::vector<QueueColumn>& skill_queue_columns() {
  // In the order they were added; each is added only where missing.
  static const std::vector<QueueColumn> columns = {
      {"skill_queue", "spent", "integer NOT NULL DEFAULT 0"},
      {"skill_queue", "not_before", "timestamptz"},
      {"skill_queue", "fence_token", "integer"},
      {"skill_queue", "reserved_usd", "double precision"},
      {"skill_queue_costs", "line_no", "bigint"},
      {"skill_queue_costs", "written_at", "timestamptz"},
  };
  return columns;
}

std::string skill_queue_states_check() {
  return std::string("ALTER TABLE skill_queue ADD CONSTRAINT skill_queue_state_check ") + STATES;
}

}  // namespace quorvane::db

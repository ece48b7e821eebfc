#include "quorvane/db/skill_queue_table.hpp"

namespace quorvane::db {

const std::vector<QueueObject>& skill_queue_objects() {
  // Lease times are timestamptz and only ever compared with the server's now(): the instances' own
  // clocks never decide who holds a skill.
  static const std::vector<QueueObject> objects = {
      {"skill_queue", "table skill_queue",
       "CREATE TABLE skill_queue ("
       "skill text NOT NULL PRIMARY KEY, "
       "position integer NOT NULL, "
       "state varchar(20) NOT NULL DEFAULT 'pending' "
       "CHECK (state IN ('pending', 'running', 'publishing', 'completed', 'failed')), "
       "attempt integer NOT NULL DEFAULT 0, "
       "max_attempts integer NOT NULL DEFAULT 3 CHECK (max_attempts > 0), "
       "owner varchar(200), "
       "claimed_at timestamptz, "
       "lease_expires_at timestamptz, "
       "repo_name varchar(100) UNIQUE, "
       "github_url text, "
       "last_error text, "
       "updated_at timestamptz NOT NULL DEFAULT now())"},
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
       "recorded_at timestamptz NOT NULL DEFAULT now())"},
      {"ix_skill_queue_costs_recorded_at", "index ix_skill_queue_costs_recorded_at",
       "CREATE INDEX ix_skill_queue_costs_recorded_at ON skill_queue_costs (recorded_at)"},
      // Only rows that can still be claimed: finished rows drop out of the index.
      {"ix_skill_queue_claimable", "index ix_skill_queue_claimable",
       "CREATE INDEX ix_skill_queue_claimable ON skill_queue (position, skill) "
       "WHERE state IN ('pending', 'running', 'publishing')"},
  };
  return objects;
}

}  // namespace quorvane::db

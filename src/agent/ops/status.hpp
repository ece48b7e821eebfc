// portfolio-agent --status: what the agent has done and will do next, read from skill.md, state.json,
// projects/ and the instance lock. Reads only; safe while the service runs.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "agent/costs/budget.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/home/paths.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent {

struct StatusReport {
  struct Entry {
    std::string skill;
    std::string state;  // "completed", "failed", "in progress" or "pending"
    // A completed skill whose publication failed: why (built, not published).
    std::optional<std::string> unpublished;
  };
  std::vector<Entry> skills;         // skill.md order, each skill once
  std::optional<std::string> next;   // what the agent builds next
  std::vector<std::string> leftover; // directory names under projects/
  std::vector<std::string> unlisted; // recorded in state.json but no longer in skill.md
  bool agent_running = false;
  std::optional<pid_t> agent_pid;
  bool state_file_exists = false;
  CostSummary costs;  // from ledger.jsonl, today being the UTC day
  std::optional<PauseRecord> pause;  // why the running agent's builds wait, until when

  Json to_json(const Paths& paths) const;
};

// Throws FileError when skill.md or state.json cannot be read.
StatusReport read_status(const Paths& paths);

// Prints the report (text or JSON) to `out`; errors to `err`. Returns the exit status. Without
// `skills` the skills' states and the next skill are left out: an instance of a fleet has them from
// the shared list, not from its own state.json.
int print_status(const Paths& paths, bool json, std::ostream& out, std::ostream& err, bool skills = true);

}  // namespace quorvane::agent

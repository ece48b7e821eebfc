// Where the stand-in projects backend keeps its records: portfolio projects (with the members named
// after the columns of portfolio_projects) and component heartbeats. In memory by default; with a
// database URL, in the platform schema through the library's data layer.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quorvane/json/json.hpp"

namespace quorvane::devstack {

// A request the backend refuses: carries the HTTP status to answer with (400, 404, 409, 422).
class StoreError : public std::runtime_error {
 public:
  StoreError(unsigned status, const std::string& message) : std::runtime_error(message), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

class Store {
 public:
  virtual ~Store() = default;

  // The project of that name, or nothing.
  virtual std::optional<Json> lookup(const std::string& name) = 0;
  // Registers a project; `name`, `title` and `skill` are required, names are unique (409).
  virtual Json create(const Json& data) = 0;
  // Changes the given members; nothing when no project has that id.
  virtual std::optional<Json> update(const std::string& id, const Json& data) = 0;
  // Every project, oldest first.
  virtual Json projects() = 0;
  // Projects whose instruction waits for the agent (instruction_status "pending").
  virtual Json pending_instructions() = 0;

  virtual void heartbeat(const std::string& instance_id, const std::string& component) = 0;
  // Every heartbeat row: instance_id, component_name, hostname, status, current_task, last_seen.
  virtual Json heartbeats() = 0;
};

// The portfolio_projects members a client may write (everything but id and the timestamps).
bool is_writable_column(const std::string& member);
// Refuses (422) unknown members, a status outside the portfolio statuses and values of the wrong kind.
void check_project_members(const Json& data);

std::unique_ptr<Store> make_memory_store();
// Creates the two tables when they are missing; throws when the database cannot be reached.
std::unique_ptr<Store> make_database_store(const std::string& database_url);

// Now, UTC, as "YYYY-MM-DDTHH:MM:SS.ffffff".
std::string utc_now();

}  // namespace quorvane::devstack

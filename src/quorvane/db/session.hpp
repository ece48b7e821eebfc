// A unit of work on one pooled connection, with auto-commit and auto-flush off: new, changed and
// deleted records reach the database only on flush() or commit(); close() discards the rest.
// A session belongs to one thread or task at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvane/db/pool.hpp"
#include "quorvane/db/record.hpp"
#include "quorvane/db/schema.hpp"

namespace quorvane::db {

// Column = value conditions, joined with AND; a null value matches IS NULL.
using Filters = std::vector<std::pair<std::string, Json>>;

class Session {
 public:
  explicit Session(Pool& pool);
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Schedules a new record for insertion (a persistent one is tracked already). Children in its
  // cascading collections are saved with it.
  void add(const RecordPtr& record);
  // Schedules a persistent record for deletion, with the relationship behaviours of its table:
  // cascading children deleted first, set-null children detached; a pending new record is dropped.
  void remove(const RecordPtr& record);

  // Sends pending inserts, updates and deletions inside the session's transaction, in the order they
  // would go one by one, batched into as few round trips as their results allow. The first failing
  // statement ends the flush with its error; the statements before it took effect.
  void flush();
  // flush(), then COMMIT; the next statement begins a new transaction.
  void commit();
  // Rolls the transaction back; records added, changed or deleted in it are detached.
  void rollback();
  // Discards uncommitted work and returns the connection to the pool. Never throws.
  void close() noexcept;

  // The record with this primary key, or null. Does not flush.
  RecordPtr get(const Table& table, const std::string& key);
  // Records matching all filters. Does not flush: unflushed changes are not seen by the database.
  std::vector<RecordPtr> find(const Table& table, const Filters& filters = {});
  // The members of a collection relationship, loaded from the database on first use.
  std::vector<RecordPtr>& children(const RecordPtr& parent, std::string_view relationship);
  // The record a child's reference property ("project") points to, or null.
  RecordPtr parent(const RecordPtr& child, std::string_view reference);

  // Plain SQL with $1.. parameters inside the session's transaction.
  Rows execute(std::string_view sql, const std::vector<Param>& params = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hands a fresh session on `pool` to the handler and closes it however the handler ends; the
// handler's error passes on unchanged. Never commits on its own.
template <class Handler>
decltype(auto) get_db(Pool& pool, Handler&& handler) {
  Session session(pool);
  struct Closer {
    Session& session;
    ~Closer() { session.close(); }
  } closer{session};
  return std::invoke(std::forward<Handler>(handler), session);
}

}  // namespace quorvane::db

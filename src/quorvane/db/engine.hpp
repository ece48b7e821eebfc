// The process-wide database access: the pool on the setting database_url, sessions on it, the
// per-request session provider and schema creation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "quorvane/db/pool.hpp"
#include "quorvane/db/session.hpp"

namespace quorvane::db {

// The process-wide pool, made on first use from get_settings().database_url; it opens no connection
// until the first checkout.
Pool& engine();

// A new session bound to engine().
Session SessionLocal();

// Hands a session of engine() to the handler and always closes it; see get_db(Pool&, handler).
template <class Handler>
decltype(auto) get_db(Handler&& handler) {
  return get_db(engine(), std::forward<Handler>(handler));
}

// Creates the missing schema objects through engine(); returns what it created.
std::vector<std::string> create_tables();

}  // namespace quorvane::db

#include "quorvane/db/engine.hpp"

#include "quorvane/config/settings.hpp"
#include "quorvane/db/create_tables.hpp"

namespace quorvane::db {

Pool& engine() {
  static Pool pool(config::get_settings().database_url);
  return pool;
}

Session SessionLocal() { return Session(engine()); }

std::vector<std::string> create_tables() { return create_tables(engine()); }

}  // namespace quorvane::db

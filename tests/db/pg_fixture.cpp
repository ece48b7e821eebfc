#include "pg_fixture.hpp"

#include <cstdlib>

#include "quorvane/db/record.hpp"

namespace quorvane::db::testing {

void PgTest::SetUp() {
  const char* env = std::getenv("QUORVANE_TEST_DATABASE_URL");
  ASSERT_NE(env, nullptr) << "QUORVANE_TEST_DATABASE_URL is not set: the database tests need a PostgreSQL "
                             "server (source scripts/pg-temp; pg_temp_start)";
  base_url_ = env;
  schema_ = "t_" + new_uuid().substr(0, 8) + new_uuid().substr(0, 8);
  admin_ = std::make_unique<Pool>(base_url_, PoolOptions{.pool_size = 1, .max_overflow = 0});
  admin_->checkout()->exec("CREATE SCHEMA " + schema_);
  plain_ = std::make_unique<Pool>(url(), PoolOptions{.pool_size = 1, .max_overflow = 0});
}

void PgTest::TearDown() {
  pools_.clear();
  plain_.reset();
  if (admin_) admin_->checkout()->exec("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
}

std::string PgTest::url(const std::string& extra) const {
  std::string out = base_url_;
  out += out.find('?') == std::string::npos ? "?" : "&";
  out += "options=-csearch_path%3D" + schema_;
  if (!extra.empty()) out += "&" + extra;
  return out;
}

Pool& PgTest::pool(PoolOptions options) {
  pools_.push_back(std::make_unique<Pool>(url(), options));
  return *pools_.back();
}

Rows PgTest::sql(const std::string& statement, const std::vector<Param>& params) {
  return plain_->checkout()->exec(statement, params);
}

int PgTest::backends_named(const std::string& name) {
  auto rows = admin_->checkout()->exec("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                                       {Param(name)});
  return std::stoi(rows.rows.at(0).at(0).value());
}

}  // namespace quorvane::db::testing

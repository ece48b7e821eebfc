// A fresh PostgreSQL schema per test on the server named by QUORVANE_TEST_DATABASE_URL, reached
// through search_path, so that tests run in parallel without seeing each other's tables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/db/pool.hpp"

namespace quorvane::db::testing {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The URL of the test's schema; extra is appended as further URL parameters ("application_name=x").
  std::string url(const std::string& extra = {}) const;
  // A pool on the test's schema, kept by the fixture.
  Pool& pool(PoolOptions options = {});
  // Plain SQL on the test's schema, auto-committed, outside any session.
  Rows sql(const std::string& statement, const std::vector<Param>& params = {});
  // Connections of the server whose application_name is `name`.
  int backends_named(const std::string& name);

  std::string schema_;

 private:
  std::string base_url_;
  std::unique_ptr<Pool> admin_;
  std::unique_ptr<Pool> plain_;
  std::vector<std::unique_ptr<Pool>> pools_;
};

}  // namespace quorvane::db::testing

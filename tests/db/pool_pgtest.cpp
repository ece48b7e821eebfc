#include "quorvane/db/pool.hpp"

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "pg_fixture.hpp"
#include "support/tcp_proxy.hpp"

// libpqxx 6.4 leaks libpq's result when a statement runs on a connection the server has closed;
// the test without pre-ping does exactly that.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpqxx-6.4.so\n"; }

namespace quorvane::db {
namespace {

using namespace std::chrono_literals;

class PoolTest : public testing::PgTest {
 protected:
  // A pool whose connections carry a name of their own, to count them on the server.
  Pool& named_pool(const std::string& name, PoolOptions options = {}) {
    named_pools_.push_back(std::make_unique<Pool>(url("application_name=" + schema_ + "_" + name), options));
    return *named_pools_.back();
  }

  int backends(const std::string& name) { return backends_named(schema_ + "_" + name); }

  // Backends end shortly after their client closes; wait for the count to settle.
  int settled_backends(const std::string& name, int expected) {
    int n = backends(name);
    for (int i = 0; i < 500 && n != expected; ++i) {
      std::this_thread::sleep_for(10ms);
      n = backends(name);
    }
    return n;
  }

  void wait_until_gone(int pid) {
    for (int i = 0; i < 500; ++i) {
      if (sql("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {std::to_string(pid)}).rows[0][0] == "0") {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "backend " << pid << " did not end";
  }

  std::vector<std::unique_ptr<Pool>> named_pools_;
};

TEST_F(PoolTest, OpensNothingUntilTheFirstCheckout) {
  auto& p = named_pool("lazy");
  EXPECT_EQ(backends("lazy"), 0);
  auto c = p.checkout();
  EXPECT_EQ(backends("lazy"), 1);
}

TEST_F(PoolTest, UnreachableServerFailsAtCheckoutWithoutShowingThePassword) {
  Pool p("postgresql://quorvane:s3cret-word@127.0.0.1:1/none");  // constructing connects to nothing
  EXPECT_EQ(p.open_count(), 0u);
  try {
    p.checkout();
    FAIL() << "checkout succeeded";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret-word"), std::string::npos) << e.what();
  }
  EXPECT_EQ(p.open_count(), 0u);  // the failed attempt gave its slot back
  EXPECT_EQ(p.describe().find("s3cret-word"), std::string::npos);
}

TEST_F(PoolTest, ThirtyFirstCheckoutWaitsThenTimesOut) {
  auto& p = named_pool("exhaust", PoolOptions{.timeout = 200ms});
  std::vector<PooledConnection> held;
  for (int i = 0; i < 30; ++i) held.push_back(p.checkout());
  EXPECT_EQ(backends("exhaust"), 30);
  EXPECT_THROW(p.checkout(), PoolTimeout);
  EXPECT_EQ(backends("exhaust"), 30);

  // All 30 returned: the 10 kept stay open, the 20 of the overflow are closed.
  held.clear();
  EXPECT_EQ(p.open_count(), 10u);
  EXPECT_EQ(p.idle_count(), 10u);
  EXPECT_EQ(settled_backends("exhaust", 10), 10);
}

TEST_F(PoolTest, WaitingCheckoutGetsAConnectionReturnedInTime) {
  auto& p = named_pool("handover", PoolOptions{.pool_size = 2, .max_overflow = 1});
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) held.push_back(p.checkout());
  const int pid = held.back()->backend_pid();
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held.back().release();
  });
  auto c = p.checkout();  // waits for the release above (the default wait is long enough)
  giver.join();
  EXPECT_EQ(c->backend_pid(), pid);
  EXPECT_EQ(backends("handover"), 3);
}

TEST_F(PoolTest, PrePingReplacesAConnectionKilledWhileIdle) {
  struct Case {
    bool pre_ping;
    bool first_use_fails;
  };
  for (const auto& c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.pre_ping ? "pre-ping" : "no pre-ping");
    auto& p = pool(PoolOptions{.pre_ping = c.pre_ping});
    int pid = 0;
    {
      auto conn = p.checkout();
      pid = conn->backend_pid();
    }
    sql("SELECT pg_terminate_backend($1)", {std::to_string(pid)});
    wait_until_gone(pid);
    auto conn = p.checkout();
    if (c.first_use_fails) {
      EXPECT_THROW(conn->exec("SELECT 1"), ConnectionError);
      conn.release();
      EXPECT_EQ(p.open_count(), 0u);  // a connection that died in use is not pooled again
    } else {
      EXPECT_EQ(conn->exec("SELECT 41 + 1").rows[0][0], "42");
      EXPECT_NE(conn->backend_pid(), pid);
    }
  }
}

TEST_F(PoolTest, ConnectionOlderThanTheLimitIsRenewedAtCheckout) {
  struct Case {
    std::chrono::milliseconds recycle;
    bool renewed;
  };
  for (const auto& c : {Case{0ms, true}, Case{300'000ms, false}}) {
    SCOPED_TRACE(c.recycle.count());
    auto& p = pool(PoolOptions{.recycle = c.recycle});
    int first = p.checkout()->backend_pid();
    std::this_thread::sleep_for(2ms);
    int second = p.checkout()->backend_pid();
    EXPECT_EQ(first != second, c.renewed);
    EXPECT_EQ(p.open_count(), 1u);
  }
}

TEST_F(PoolTest, ReturnRollsBackAnOpenTransaction) {
  auto& p = pool(PoolOptions{.pool_size = 1, .max_overflow = 0});
  {
    auto c = p.checkout();
    c->exec("BEGIN");
    c->exec("CREATE TABLE left_open (x integer)");
  }
  {
    auto c = p.checkout();
    c->exec("BEGIN");
    EXPECT_THROW(c->exec("SELECT no_such_column FROM pg_class"), DatabaseError);  // aborts the transaction
  }
  auto c = p.checkout();
  EXPECT_EQ(c->exec("SELECT to_regclass('left_open')::text").rows[0][0], std::nullopt);
  EXPECT_EQ(c->exec("SELECT 1").size(), 1u);  // not stuck in the aborted transaction
  EXPECT_EQ(p.open_count(), 1u);
}

TEST_F(PoolTest, ManyThreadsShareTheBoundedPool) {
  auto& p = named_pool("threads", PoolOptions{.pool_size = 2, .max_overflow = 2});
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        try {
          auto c = p.checkout();
          if (c->exec("SELECT pg_backend_pid()").size() == 1) ++done;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(done.load(), 8 * 15);
  EXPECT_LE(p.open_count(), 2u);  // only the kept ones remain
  EXPECT_EQ(settled_backends("threads", static_cast<int>(p.open_count())), static_cast<int>(p.open_count()));
}

TEST_F(PoolTest, ServerErrorsCarryTheirState) {
  auto c = pool().checkout();
  struct Case {
    std::string statement;
    std::string sqlstate;
  };
  const std::vector<Case> cases = {
      {"SELECT 1/0", "22012"},
      {"SELECT * FROM no_such_table", "42P01"},
      {"SELECT 'x'::integer", "22P02"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.statement);
    try {
      c->exec(k.statement);
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), k.sqlstate);
    }
  }
}

// The values a batch's results carry, one text per statement ("1,2" for two rows).
std::vector<std::string> firsts(const BatchResult& result) {
  std::vector<std::string> out;
  for (const auto& rows : result.results) {
    std::string text;
    for (const auto& row : rows.rows) text += (text.empty() ? "" : ",") + row.at(0).value_or("NULL");
    out.push_back(text);
  }
  return out;
}

std::string sqlstate_of(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const DatabaseError& e) {
    return e.sqlstate();
  } catch (const std::exception& e) {
    return std::string("not a database error: ") + e.what();
  }
}

TEST_F(PoolTest, BatchRunsInOrderAndStopsAtTheFirstFailure) {
  sql("CREATE TABLE batch (n integer PRIMARY KEY)");
  struct Case {
    std::string name;
    std::vector<Statement> statements;
    std::vector<std::string> results;  // of the statements that ran
    std::string sqlstate;              // of the first failure
    std::string stored;                // the table's rows after the batch
  };
  const std::vector<Case> cases = {
      {"parameters, nulls, several rows, in order",
       {{"INSERT INTO batch VALUES ($1), ($2) RETURNING n", {"3", "4"}},
        {"SELECT coalesce($1, 'none')", {std::nullopt}},
        {"SELECT string_agg(n::text, ',' ORDER BY n) FROM batch", {}}},
       {"3,4", "none", "1,2,3,4"}, "", "1,2,3,4"},
      // Outside a transaction the batch is one of its own.
      {"a failure ends the batch and undoes it",
       {{"INSERT INTO batch VALUES ($1) RETURNING n", {"3"}},
        {"INSERT INTO batch VALUES ($1) RETURNING n", {"3"}},
        {"INSERT INTO batch VALUES ($1) RETURNING n", {"4"}}},
       {"3"}, "23505", "1,2"},
      {"a statement the server cannot parse",
       {{"SELECT $1::integer", {"5"}}, {"SELEC 1", {}}, {"SELECT 6", {}}}, {"5"}, "42601", "1,2"},
      {"a failure in the first statement", {{"SELECT 1/0", {}}, {"SELECT 7", {}}}, {}, "22012", "1,2"},
  };
  auto c = pool().checkout();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Twice: the second run sends statements the connection has prepared already.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      c->exec("DELETE FROM batch WHERE n > 2");
      c->exec("INSERT INTO batch VALUES (1), (2) ON CONFLICT DO NOTHING");
      auto result = c->exec_batch(k.statements);
      EXPECT_EQ(firsts(result), k.results);
      EXPECT_EQ(sqlstate_of(result.error), k.sqlstate);
      EXPECT_EQ(c->exec("SELECT string_agg(n::text, ',' ORDER BY n) FROM batch").rows.at(0).at(0), k.stored);
    }
  }
}

TEST_F(PoolTest, BatchInsideATransactionRollsBackWithIt) {
  auto c = pool().checkout();
  c->exec("CREATE TABLE batch (n integer)");
  c->exec("BEGIN");
  auto result = c->exec_batch({{"INSERT INTO batch VALUES (1)", {}}, {"SELECT count(*) FROM batch", {}}});
  EXPECT_EQ(firsts(result), (std::vector<std::string>{"", "1"}));
  c->exec("ROLLBACK");
  EXPECT_EQ(c->exec("SELECT count(*) FROM batch").rows.at(0).at(0), "0");
  // Statements prepared inside the rolled-back transaction still run.
  EXPECT_EQ(firsts(c->exec_batch({{"SELECT count(*) FROM batch", {}}})), std::vector<std::string>{"0"});
}

TEST_F(PoolTest, BatchOnAConnectionTheServerEndedReportsItLost) {
  auto& p = pool(PoolOptions{.pre_ping = false});
  int pid = 0;
  {
    auto c = p.checkout();
    pid = c->backend_pid();
    EXPECT_EQ(firsts(c->exec_batch({{"SELECT 1", {}}})), std::vector<std::string>{"1"});
  }
  sql("SELECT pg_terminate_backend($1)", {std::to_string(pid)});
  wait_until_gone(pid);
  auto c = p.checkout();
  auto result = c->exec_batch({{"SELECT 1", {}}});
  EXPECT_TRUE(result.results.empty());
  EXPECT_THROW(std::rethrow_exception(result.error), ConnectionError);
  c.release();
  EXPECT_EQ(p.open_count(), 0u);  // not pooled again
  // A fresh server process knows none of the old one's prepared statements.
  auto fresh = p.checkout();
  EXPECT_NE(fresh->backend_pid(), pid);
  EXPECT_EQ(firsts(fresh->exec_batch({{"SELECT 1", {}}})), std::vector<std::string>{"1"});
}

// A server that stops answering without closing anything (stopped, or behind a dead link): with a
// reply time-out the client gives up on its own, where libpq alone would wait for the kernel's
// keep-alives, hours by default.
TEST_F(PoolTest, AServerThatStopsAnsweringCostsAConnectionErrorNotAHang) {
  std::smatch where;
  const std::string direct = url();
  ASSERT_TRUE(std::regex_search(direct, where, std::regex(R"(@([^:/]+):(\d+)/)")));
  quorvane::testing::TcpProxy proxy(std::stoi(where[2]));
  const std::string through = std::string(where.prefix()) + "@" + std::string(where[1]) + ":" +
                              std::to_string(proxy.port()) + "/" + std::string(where.suffix());
  Pool p(through, PoolOptions{.pool_size = 1, .max_overflow = 0, .pre_ping = false, .reply_timeout = 300ms});
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto&& call) {
    const auto start = Clock::now();
    EXPECT_THROW(call(), ConnectionError);
    return Clock::now() - start;
  };

  auto c = p.checkout();
  EXPECT_EQ(c->exec("SELECT 1").rows.at(0).at(0), "1");
  proxy.set(quorvane::testing::TcpProxy::Mode::stall);
  // A statement, a batch, and a connection opened meanwhile (libpq counts in whole seconds, 2 at least).
  EXPECT_LT(timed([&] { c->exec("SELECT 2"); }), 2s);
  c.release();
  EXPECT_EQ(p.open_count(), 0u);  // a connection that stopped answering is not pooled again
  EXPECT_LT(timed([&] { p.checkout(); }), 5s);
  {
    Pool batches(through, PoolOptions{.pool_size = 1, .max_overflow = 0, .pre_ping = false, .reply_timeout = 300ms});
    proxy.set(quorvane::testing::TcpProxy::Mode::forward);
    auto b = batches.checkout();
    proxy.set(quorvane::testing::TcpProxy::Mode::stall);
    const auto start = Clock::now();
    const auto result = b->exec_batch({{"SELECT 1", {}}});
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(result.results.empty());
    EXPECT_THROW(std::rethrow_exception(result.error), ConnectionError);
  }

  // Answering again, the pool serves as before.
  proxy.set(quorvane::testing::TcpProxy::Mode::forward);
  EXPECT_EQ(p.checkout()->exec("SELECT 3").rows.at(0).at(0), "3");
}

}  // namespace
}  // namespace quorvane::db

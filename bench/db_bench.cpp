// Costs of the database access: a checkout with its pre-ping, and inserting, reading by key and
// deleting rows through a session compared with the same statements sent as plain SQL over the same
// pool (each statement one libpqxx call). Each run works in a schema of its own, dropped after.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <iostream>
#include <memory>
#include <string>

#include "collect.hpp"
#include "rows.hpp"

#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/record.hpp"
#include "quorvane/db/session.hpp"

namespace db = quorvane::db;

namespace {

struct Database {
  std::unique_ptr<db::Pool> admin;
  std::unique_ptr<db::Pool> pool;
  std::string schema;
};

Database* database = nullptr;

void setup(const std::string& base_url) {
  database = new Database;
  database->schema = "bench_" + db::new_uuid().substr(0, 8);
  database->admin = std::make_unique<db::Pool>(base_url);
  database->admin->checkout()->exec("CREATE SCHEMA " + database->schema);
  auto url = base_url + (base_url.find('?') == std::string::npos ? "?" : "&") +
             "options=-csearch_path%3D" + database->schema;
  database->pool = std::make_unique<db::Pool>(url);
  db::create_tables(*database->pool);
}

void teardown() {
  database->pool.reset();
  database->admin->checkout()->exec("DROP SCHEMA " + database->schema + " CASCADE");
  delete database;
}

// CPU seconds the pool's server process has used so far (the server runs on this machine), so
// that each benchmark also reports the server's work per operation, which waits for a core on a
// shared machine do not inflate.
double server_cpu_seconds() {
  const int pid = database->pool->checkout()->backend_pid();
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct ServerCpu {
  benchmark::State& state;
  double start = server_cpu_seconds();
  ~ServerCpu() {
    state.counters["server_us"] = benchmark::Counter((server_cpu_seconds() - start) * 1e6 /
                                                     static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)));
  }
};

void BM_CheckoutWithPrePing(benchmark::State& state) {
  for (auto _ : state) {
    auto c = database->pool->checkout();
    benchmark::DoNotOptimize(c.operator->());
  }
}
BENCHMARK(BM_CheckoutWithPrePing);

// One project with `range(0)` messages saved through the data layer (one flush), then deleted with
// its cascade and committed (another).
void BM_SessionSaveAndCascadeDelete(benchmark::State& state) {
  ServerCpu server{state};
  for (auto _ : state) {
    db::Session s(*database->pool);
    auto p = db::make_record(db::tables::Project);
    p->set("title", "bench");
    for (int i = 0; i < state.range(0); ++i) {
      auto m = db::make_record(db::tables::ProjectMessage);
      m->set("sender", db::MessageSender::agent);
      m->set("message_text", "hello");
      p->append("messages", m);
    }
    s.add(p);
    s.flush();
    s.remove(p);
    s.commit();
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_SessionSaveAndCascadeDelete)->Arg(0)->Arg(10)->Arg(100)->UseRealTime();

// The same rows by plain SQL, for comparison.
void BM_PlainSqlSaveAndDelete(benchmark::State& state) {
  ServerCpu server{state};
  for (auto _ : state) {
    auto c = database->pool->checkout();
    c->exec("BEGIN");
    auto id = db::new_uuid();
    c->exec("INSERT INTO projects (id, title, source, bid_status, managed_by) "
            "VALUES ($1, 'bench', 'freelancer', 'discovered', 'pm_agent')",
            {id});
    for (int i = 0; i < state.range(0); ++i) {
      c->exec("INSERT INTO project_messages (id, project_id, sender, message_text) VALUES ($1, $2, 'agent', 'hello')",
              {db::new_uuid(), id});
    }
    c->exec("DELETE FROM project_messages WHERE project_id = $1", {id});
    c->exec("DELETE FROM projects WHERE id = $1", {id});
    c->exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));
}
BENCHMARK(BM_PlainSqlSaveAndDelete)->Arg(0)->Arg(10)->Arg(100)->UseRealTime();

// A portfolio project as the agent records one: the columns it sets, the rest from the defaults.
db::RecordPtr portfolio_project(long n) {
  auto p = db::make_record(db::tables::PortfolioProject);
  p->set("name", std::string("bench-skill-") + std::to_string(n));
  p->set("title", std::string("Bench skill ") + std::to_string(n));
  p->set("skill", "Bench skill");
  return p;
}

long next_number() {
  static long n = 0;
  return ++n;
}

void BM_LayerInsertPortfolioProject(benchmark::State& state) {
  for (auto _ : state) {
    db::Session s(*database->pool);
    s.add(portfolio_project(next_number()));
    s.commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerInsertPortfolioProject)->UseRealTime();

// The statements the session sends for it: BEGIN, the INSERT of the given and defaulted columns
// returning the row, COMMIT.
void BM_PlainInsertPortfolioProject(benchmark::State& state) {
  for (auto _ : state) {
    auto c = database->pool->checkout();
    c->exec("BEGIN");
    const long n = next_number();
    c->exec("INSERT INTO portfolio_projects (id, name, title, skill, tech_stack, status) "
            "VALUES ($1, $2, $3, $4, $5, $6) RETURNING *",
            {db::new_uuid(), std::string("bench-skill-") + std::to_string(n), std::string("Bench skill ") + std::to_string(n), "Bench skill",
             "[]", "building"});
    c->exec("COMMIT");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainInsertPortfolioProject)->UseRealTime();

std::string stored_project_id() {
  static const std::string id = [] {
    db::Session s(*database->pool);
    auto p = portfolio_project(next_number());
    s.add(p);
    s.commit();
    return p->key();
  }();
  return id;
}

void BM_LayerGetPortfolioProject(benchmark::State& state) {
  const auto id = stored_project_id();
  for (auto _ : state) {
    db::Session s(*database->pool);
    auto p = s.get(db::tables::PortfolioProject, id);
    if (!p) state.SkipWithError("not found");
    s.rollback();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LayerGetPortfolioProject)->UseRealTime();

void BM_PlainGetPortfolioProject(benchmark::State& state) {
  const auto id = stored_project_id();
  for (auto _ : state) {
    auto c = database->pool->checkout();
    c->exec("BEGIN");
    auto rows = c->exec("SELECT * FROM portfolio_projects WHERE id = $1", {id});
    if (rows.empty()) state.SkipWithError("not found");
    c->exec("ROLLBACK");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainGetPortfolioProject)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QUORVANE_BENCH_DATABASE_URL");
  if (!url) url = std::getenv("QUORVANE_TEST_DATABASE_URL");
  if (!url) {
    std::cerr << "db_bench: set QUORVANE_BENCH_DATABASE_URL (or QUORVANE_TEST_DATABASE_URL)\n";
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  setup(url);
  quorvane::bench::Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();
  teardown();
  for (const char* what : {"Insert", "Get"}) {
    const std::string layer = std::string("BM_Layer") + what + "PortfolioProject/real_time";
    const std::string plain = std::string("BM_Plain") + what + "PortfolioProject/real_time";
    if (!collect.has(layer) || !collect.has(plain)) continue;
    const double ours = collect.counter(layer, "items_per_second");
    const double base = collect.counter(plain, "items_per_second");
    const std::string figure = std::string("data layer ") + (what == std::string("Insert") ? "insert" : "select-by-key") +
                               " PortfolioProject (vs plain SQL, same pool)";
    quorvane::bench::print_row({figure, ours, base, "op/s", ">= 0.8x plain", ours >= 0.8 * base});
  }
  for (const char* children : {"0", "10", "100"}) {
    const std::string layer = std::string("BM_SessionSaveAndCascadeDelete/") + children + "/real_time";
    const std::string plain = std::string("BM_PlainSqlSaveAndDelete/") + children + "/real_time";
    if (!collect.has(layer) || !collect.has(plain)) continue;
    // Projects per second: rows per second over the rows of one project.
    const double rows = 1.0 + std::stod(children);
    const double ours = collect.counter(layer, "items_per_second") / rows;
    const double base = collect.counter(plain, "items_per_second") / rows;
    const std::string figure = std::string("data layer save + cascade delete, project with ") + children +
                               " messages (vs plain SQL, same pool)";
    quorvane::bench::print_row({figure, ours, base, "op/s", ">= 0.8x plain", ours >= 0.8 * base});
  }
  return 0;
}

// The shared skill list against a running server (QUORVANE_BENCH_DATABASE_URL, else
// QUORVANE_TEST_DATABASE_URL): claims per second with 1, 8 and 64 workers, SKIP LOCKED beside plain
// FOR UPDATE (where a claimer waits on the row another one holds), and the time until a skill whose
// holder process was killed with SIGKILL is taken over, against its bound of one lease plus one look. Each run works in a schema
// of its own, dropped after.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rows.hpp"

#include "agent/queue/lease_keeper.hpp"
#include "agent/queue/skill_queue.hpp"
#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/pool.hpp"
#include "quorvane/db/record.hpp"

namespace db = quorvane::db;
using quorvane::agent::ClaimLocking;
using quorvane::agent::QueueTiming;
using quorvane::agent::SkillQueue;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SKILLS = 3000;

std::string schema_url(const std::string& base, const std::string& schema) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

// Claims per second of `workers` threads emptying a list of SKILLS skills.
double claims_per_second(db::Pool& pool, int workers, ClaimLocking locking) {
  pool.checkout()->exec("TRUNCATE skill_queue");
  std::vector<std::string> skills;
  for (int i = 0; i < SKILLS; ++i) skills.push_back("skill " + std::to_string(i));
  SkillQueue(pool, "seed").seed(skills);
  std::atomic<int> claimed{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::string owner = std::to_string(w);
      owner.insert(0, 1, 'w');  // GCC 12 warns (-Wrestrict) on "w" + std::string at -O3
      SkillQueue queue(pool, owner, QueueTiming{}, locking);
      // A claim may come back empty while rows remain (all locked, or a waited-for row taken meanwhile):
      // each worker goes on until the list is empty.
      while (claimed.load() < SKILLS)
        if (queue.claim()) ++claimed;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (claimed != SKILLS) std::fprintf(stderr, "claimed %d of %d\n", claimed.load(), SKILLS);
  return claimed / seconds;
}

// A holder process that claims the skill and keeps its lease (renewing on a thread of its own, as an
// agent does) is killed with SIGKILL; the time from the kill until another instance, looking every
// `poll`, holds the skill.
double takeover_ms(db::Pool& pool, const std::string& url, QueueTiming timing, std::chrono::milliseconds poll) {
  pool.checkout()->exec("TRUNCATE skill_queue");
  SkillQueue(pool, "seed", timing).seed({"Go"});
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t holder = ::fork();
  if (holder < 0) throw std::runtime_error("fork failed");
  if (holder == 0) {
    ::close(ready[0]);
    db::Pool own(url, db::PoolOptions{.pool_size = 1, .max_overflow = 0});
    const auto lease = SkillQueue(own, "holder", timing).claim();
    if (!lease) ::_exit(1);
    quorvane::agent::LeaseKeeper keeper(url, *lease, timing);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool claimed = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!claimed) throw std::runtime_error("the holder did not claim");
  // Let it renew at least once, so that the lease runs from a renewal, not from the claim.
  std::this_thread::sleep_for(timing.renew_every + timing.renew_every / 2);
  ::kill(holder, SIGKILL);
  const auto killed = Clock::now();
  ::waitpid(holder, nullptr, 0);
  SkillQueue alive(pool, "alive", timing);
  while (!alive.claim()) std::this_thread::sleep_for(poll);
  return std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
}

}  // namespace

int main() {
  const char* env = std::getenv("QUORVANE_BENCH_DATABASE_URL");
  if (!env) env = std::getenv("QUORVANE_TEST_DATABASE_URL");
  if (!env) {
    std::fprintf(stderr, "queue_bench: set QUORVANE_BENCH_DATABASE_URL (or QUORVANE_TEST_DATABASE_URL)\n");
    return 2;
  }
  const std::string schema = "bench_" + db::new_uuid().substr(0, 8);
  db::Pool admin(env, db::PoolOptions{.pool_size = 1, .max_overflow = 0});
  admin.checkout()->exec("CREATE SCHEMA " + schema);
  {
    db::Pool pool(schema_url(env, schema), db::PoolOptions{.pool_size = 64, .max_overflow = 0});
    db::create_tables(pool);
    for (const int workers : {1, 8, 64}) {
      const double skip = claims_per_second(pool, workers, ClaimLocking::skip_locked);
      const double wait = claims_per_second(pool, workers, ClaimLocking::wait);
      std::printf("%2d workers: SKIP LOCKED %.0f claims/s, FOR UPDATE %.0f claims/s\n", workers, skip, wait);
      quorvane::bench::print_row({"skill queue: claims/s, " + std::to_string(workers) + " workers (vs plain FOR UPDATE)",
                                  skip, wait, "claims/s", ">= 0.8x", skip >= 0.8 * wait});
    }
    QueueTiming timing;
    timing.lease = std::chrono::milliseconds(2000);
    timing.renew_every = std::chrono::milliseconds(500);
    const auto poll = std::chrono::milliseconds(250);
    const double took = takeover_ms(pool, schema_url(env, schema), timing, poll);
    const double bound = static_cast<double>((timing.lease + poll).count());
    std::printf("takeover after a dead holder: %.0f ms (lease %lld ms + poll %lld ms)\n", took,
                static_cast<long long>(timing.lease.count()), static_cast<long long>(poll.count()));
    quorvane::bench::print_row({"skill queue: takeover after SIGKILL (vs lease + one poll)", took, bound, "ms",
                                "<= lease + poll", took <= bound});
  }
  admin.checkout()->exec("DROP SCHEMA " + schema + " CASCADE");
  return 0;
}

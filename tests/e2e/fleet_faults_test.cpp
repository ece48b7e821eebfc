// Eight real agents over one shared skill list in a PostgreSQL cluster of the test's own, with one
// fault per row: killed, stopped, cut off, the database stopped. Whatever happens, each skill ends
// completed (one repository created and pushed) or failed (none), and no build directory is left.
// A stand-in gh and git log every creation and push with what the database said of the skill then.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/agent_harness.hpp"
#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/pool.hpp"
#include "support/ports.hpp"
#include "support/shell.hpp"
#include "support/tcp_proxy.hpp"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The design's 120 s lease renewed every 30 s becomes 6 s renewed every 1.5 s; a build's tools get a
// twentieth of their time-outs (gh 15 s), which a loaded machine still meets.
constexpr const char* TIME_SCALE = "0.05";
constexpr auto LEASE = 6s;
constexpr int AGENTS = 8;

// A PostgreSQL cluster of this test alone, so that a row may stop and start it.
class PrivatePostgres {
 public:
  PrivatePostgres() {
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql"))
      if (fs::exists(entry.path() / "bin" / "initdb") && entry.path() / "bin" > bin_) bin_ = entry.path() / "bin";
    if (bin_.empty()) throw std::runtime_error("PostgreSQL server programs not found below /usr/lib/postgresql");
    if (::geteuid() == 0) {
      // The server refuses to run as root: the cluster belongs to the postgres user.
      const passwd* pg = ::getpwnam("postgres");
      if (!pg || ::chown(dir_.path().c_str(), pg->pw_uid, pg->pw_gid) != 0)
        throw std::runtime_error("cannot hand the cluster's directory to the postgres user");
      owner_ = "runuser -u postgres -- ";
    }
    port_ = closed_port();
    must(owner_ + (bin_ / "initdb").string() + " -D " + data() + " -U quorvane --auth=trust -E UTF8 >" +
         (dir_ / "initdb.log").string() + " 2>&1");
    start();
    must(owner_ + (bin_ / "createdb").string() + " -h 127.0.0.1 -p " + std::to_string(port_) + " -U quorvane fleet");
  }
  ~PrivatePostgres() { run_shell(owner_ + (bin_ / "pg_ctl").string() + " -D " + data() + " -m immediate stop >/dev/null 2>&1"); }

  int port() const { return port_; }
  std::string url(int port) const { return "postgresql://quorvane@127.0.0.1:" + std::to_string(port) + "/fleet"; }
  std::string url() const { return url(port_); }

  void start() {
    must(owner_ + (bin_ / "pg_ctl").string() + " -D " + data() + " -l " + (dir_ / "server.log").string() +
         " -w -o '-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.path().string() +
         " -c max_connections=200 -c fsync=off' start >/dev/null 2>&1");
  }
  void stop() { must(owner_ + (bin_ / "pg_ctl").string() + " -D " + data() + " -m fast -w stop >/dev/null 2>&1"); }

 private:
  std::string data() const { return (dir_ / "data").string(); }
  void must(const std::string& command) const {
    const auto result = run_shell(command);
    if (result.status != 0) throw std::runtime_error("failed: " + command);
  }

  TempDir dir_{"quorvane-fleet-pg"};
  fs::path bin_;
  std::string owner_;
  int port_ = 0;
};

// Every process below `root`, from /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// What the unit's stop does to a killed service: the agent and everything it started die at once.
void kill_tree(AgentInstall& agent) {
  agent.signal(SIGSTOP);  // a frozen agent starts no more children while they are listed
  for (int round = 0; round < 2; ++round)
    for (const pid_t child : descendants(agent.pid())) ::kill(child, SIGKILL);
  agent.signal(SIGKILL);
}

// A frozen machine or container: the agent and everything it started stop, then go on.
void signal_tree(AgentInstall& agent, int sig) {
  if (sig == SIGSTOP) agent.signal(SIGSTOP);
  for (const pid_t child : descendants(agent.pid())) ::kill(child, sig);
  if (sig != SIGSTOP) agent.signal(sig);
}

std::string utc_in(std::chrono::seconds ahead) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string spec_named(const std::string& skill, const std::string& name) {
  Json spec = Json::object();
  spec["name"] = name;
  spec["title"] = skill + " Demo";
  spec["description"] = "A small demo of " + skill + ".";
  spec["tech_stack"] = Json::array({skill});
  spec["build_prompt"] = "Build a tiny " + skill + " program with a test.";
  return "```json\n" + spec.dump(2) + "\n```";
}

// gh and git in front of the stand-in and the real git: every creation and push is logged with the
// database's view of the skill published under that name, read at the moment of the call.
const char* const LOOKUP =
    "view() { v=$(/usr/bin/psql \"$FAKE_GH_FLEET_DB\" -XAtq -c \"SELECT owner || ',' || attempt || ',' || state || "
    "',' || CASE WHEN lease_expires_at > now() THEN 'live' ELSE 'expired' END FROM skill_queue WHERE repo_name = '$1'\" 2>/dev/null); "
    "[ -n \"$v\" ] || v=unknown; echo \"$v\"; }\n";

std::string gh_tool() {
  return std::string("#!/bin/sh\n") + LOOKUP +
         "if [ \"$1\" = repo ] && [ \"$2\" = create ]; then\n"
         "  name=${3#*/}\n"
         "  printf 'call create %s %s %s\\n' \"$name\" \"$PWD\" \"$(view \"$name\")\" >>\"$FAKE_GH_FLEET_LOG\"\n"
         // Once for this instance: the repository is created, then the call hangs before the push.
         "  if [ -n \"${FAKE_GH_FLEET_HOLD-}\" ] && [ ! -e \"$FAKE_GH_FLEET_HOLD\" ]; then\n"
         "    (unset GIT_DIR GIT_WORK_TREE; /usr/bin/git init -q --bare \"$FAKE_GH_REMOTE_ROOT/$3.git\")\n"
         "    printf 'done create %s 0 %s\\n' \"$name\" \"$(view \"$name\")\" >>\"$FAKE_GH_FLEET_LOG\"\n"
         "    : >\"$FAKE_GH_FLEET_HOLD\"\n"
         "    exec /bin/sleep 600\n"
         "  fi\n"
         // Once for this instance: the fence passed, then the creation and its push take long.
         "  if [ -n \"${FAKE_GH_FLEET_SLOW-}\" ] && [ ! -e \"$FAKE_GH_FLEET_SLOW\" ]; then\n"
         "    : >\"$FAKE_GH_FLEET_SLOW\"\n"
         "    /bin/sleep \"$FAKE_GH_FLEET_SLOW_SECONDS\"\n"
         "  fi\n"
         "  " + (fake_tools_dir() / "gh").string() + " \"$@\"\n"
         "  status=$?\n"
         "  printf 'done create %s %s %s\\n' \"$name\" \"$status\" \"$(view \"$name\")\" >>\"$FAKE_GH_FLEET_LOG\"\n"
         "  exit $status\n"
         "fi\n"
         "exec " + (fake_tools_dir() / "gh").string() + " \"$@\"\n";
}

std::string git_tool() {
  return std::string("#!/bin/sh\n") + LOOKUP +
         "dir=$PWD; verb=$1\n"
         "if [ \"$1\" = -C ]; then dir=$2; verb=$3; fi\n"
         "[ \"$verb\" = push ] || exec /usr/bin/git \"$@\"\n"
         "name=${dir##*/}\n"
         "printf 'call push %s %s %s\\n' \"$name\" \"$dir\" \"$(view \"$name\")\" >>\"$FAKE_GH_FLEET_LOG\"\n"
         "/usr/bin/git \"$@\"\n"
         "status=$?\n"
         "printf 'done push %s %s %s\\n' \"$name\" \"$status\" \"$(view \"$name\")\" >>\"$FAKE_GH_FLEET_LOG\"\n"
         "exit $status\n";
}

struct Fleet;

struct FaultRow {
  std::string name;
  // Changes an agent's settings before the start (index, agent).
  std::function<void(Fleet&, int, AgentInstall&)> prepare;
  // The fault, once all agents run.
  std::function<void(Fleet&)> act;
  // Called at every poll until the end.
  std::function<void(Fleet&)> tick;
  std::vector<std::string> extra_skills;
  // Skills that may end failed, and how many must.
  std::set<std::string> may_fail;
  std::size_t failures = 0;
  // The database may be unreachable while a publication goes on.
  bool outage = false;
  // Skills that may end orphaned (their publication never finished), and how many must.
  std::set<std::string> may_orphan;
  std::size_t orphans = 0;
  // Repositories made outside the fleet: left as they are, named by no skill.
  std::size_t foreign_repositories = 0;
  // Skills that may still be pending at the end (the budget stopped them), and whether the end is
  // every agent waiting rather than every skill finished.
  bool budget_stop = false;
  // More checks once the agents have stopped.
  std::function<void(Fleet&)> verify;
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

struct Fleet {
  PrivatePostgres pg;
  std::unique_ptr<TcpProxy> proxy;
  FakeBackend backend;
  FakeModel model;
  fakes::WsServerThread link;
  TempDir shared{"fleet-github"};
  std::vector<std::unique_ptr<AgentInstall>> agents;
  std::vector<std::string> history;  // the output of each agent's earlier (killed) runs
  std::set<std::size_t> held;        // agents not to be restarted now
  std::vector<int> restarts = std::vector<int>(AGENTS, 0);
  std::function<void(Fleet&)> tick;
  std::unique_ptr<db::Pool> pool;
  std::mt19937 random{35};
  Clock::time_point started;
  Clock::time_point last_kill;
  std::set<std::string> killed;  // "owner attempt" of leases whose agent a row killed
  bool budget_stop = false;

  fs::path publications() const { return shared.path() / "publications"; }

  // Restarts what died, as the unit's Restart=always does, then runs the row's tick.
  void supervise() {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (held.contains(i) || agents[i]->running()) continue;
      history[i] += agents[i]->finish().output;
      agents[i]->start();
      ++restarts[i];
    }
    if (tick) tick(*this);
  }

  bool until(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      supervise();
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void pass(Clock::duration time) {
    until([] { return false; }, time);
  }

  db::Rows query(const std::string& sql) {
    auto c = pool->checkout();
    return c->exec(sql);
  }

  // Every row finished and every agent, in its current run, found nothing left to claim.
  bool settled() {
    try {
      if (budget_stop)
        return query("SELECT 1 FROM skill_queue WHERE state IN ('running', 'publishing')").size() == 0 &&
               query("SELECT 1 FROM skill_queue WHERE state = 'completed'").size() > 0 &&
               Clock::now() - started > 40s;
      if (query("SELECT 1 FROM skill_queue WHERE state NOT IN ('completed', 'failed', 'withdrawn', 'orphaned')")
              .size() != 0)
        return false;
    } catch (const std::exception&) {
      return false;
    }
    for (auto& agent : agents)
      if (agent->output().find("All skills have been built! Sleeping for 1 hour...") == std::string::npos) return false;
    return true;
  }

  // The coding run of agent i has begun (in its current run).
  bool coding(std::size_t i) const {
    return agents[i]->output().find("Starting claude build in") != std::string::npos;
  }
};

struct Publication {
  std::string kind;  // create, push
  std::string name;
  std::string dir;
  std::string view;  // owner,attempt,state,live, or unknown
};

class FleetFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FleetFaults, EachSkillEndsOnceWithOneRepository) {
  const FaultRow& row = GetParam();
  std::vector<std::string> skills = {"Go", "Rust", "Zig", "Elixir", "Haskell", "OCaml", "Kotlin", "Lisp", "Scheme", "Swift"};
  skills.insert(skills.end(), row.extra_skills.begin(), row.extra_skills.end());

  Fleet fleet;
  fleet.pool = std::make_unique<db::Pool>(fleet.pg.url(), db::PoolOptions{.pool_size = 1, .max_overflow = 0,
                                                                          .timeout = 2000ms});
  db::create_tables(*fleet.pool);
  fleet.history.resize(AGENTS);
  fleet.tick = row.tick;
  fleet.budget_stop = row.budget_stop;
  for (int i = 0; i < AGENTS; ++i) {
    auto& agent = *fleet.agents.emplace_back(std::make_unique<AgentInstall>());
    fs::create_hard_link(QUORVANE_FLEET_BINARY, agent.agent_dir() / "portfolio-agent-fleet");
    agent.write_skills(skills);
    agent.env["PROJECTS_API_URL"] = fleet.backend.url();
    agent.env["ANTHROPIC_BASE_URL"] = fleet.model.url();
    agent.env["WS_URL"] = fleet.link->base_url();
    agent.env["SKILL_QUEUE"] = "postgres";
    agent.env["DATABASE_URL"] = fleet.pg.url();
    agent.env["INSTANCE_ID"] = "box-" + std::to_string(i);
    agent.env["QUORVANE_TIME_SCALE"] = TIME_SCALE;
    agent.env["FAKE_CLAUDE_SLEEP"] = "1";
    agent.env["FAKE_GH_REMOTE_ROOT"] = fleet.shared.path().string();
    agent.env["FAKE_GH_FLEET_DB"] = fleet.pg.url();
    agent.env["FAKE_GH_FLEET_LOG"] = fleet.publications().string();
    agent.env["GIT_CONFIG_KEY_0"] = "url." + (fleet.shared.path() / "quorvane-systems").string() + "/.insteadOf";
    agent.add_tool("gh", gh_tool());
    agent.add_tool("git", git_tool());
    if (row.prepare) row.prepare(fleet, i, agent);
  }
  for (auto& agent : fleet.agents) agent->start();
  fleet.started = Clock::now();
  if (row.act) row.act(fleet);
  const bool settled = fleet.until([&] { return fleet.settled(); }, 150s);
  fleet.held = {0, 1, 2, 3, 4, 5, 6, 7};
  for (auto& agent : fleet.agents) agent->signal(SIGTERM);
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < fleet.agents.size(); ++i) {
    const AgentResult result = fleet.agents[i]->finish();
    outputs.push_back(fleet.history[i] + result.output);
    EXPECT_EQ(result.exit_status, 0) << outputs.back();
    EXPECT_TRUE(fs::is_empty(fleet.agents[i]->projects_dir())) << "box-" << i << " left a build directory";
  }
  ASSERT_TRUE(settled) << "the list did not settle; box-0 wrote:\n" << outputs[0];

  // Which instance a publication ran for, from its directory.
  auto instance_of = [&](const std::string& dir) {
    for (std::size_t i = 0; i < fleet.agents.size(); ++i)
      if (dir.starts_with(fleet.agents[i]->root().string() + "/")) return "box-" + std::to_string(i);
    return std::string("?");
  };
  std::vector<Publication> calls;
  std::vector<Publication> ends;  // steps that succeeded, with the view at their end
  // By repository name: successful creations and pushes, and creations that did not end (killed).
  std::map<std::string, int> created, pushed, creating;
  {
    std::istringstream log(fs::exists(fleet.publications()) ? read_file(fleet.publications()) : "");
    std::string phase, kind, name, rest;
    while (log >> phase >> kind >> name) {
      std::getline(log, rest);
      std::istringstream fields(rest);
      if (phase == "call") {
        Publication p{kind, name, "", ""};
        fields >> p.dir >> p.view;
        calls.push_back(p);
        if (kind == "create") ++creating[name];
      } else {
        std::string status, view;
        fields >> status >> view;
        if (kind == "create") --creating[name];
        if (status == "0") ++(kind == "create" ? created : pushed)[name];
        // The lease was still live when the step ended: no later holder can have overlapped it.
        if (status == "0") ends.push_back({kind, name, "", view});
      }
    }
  }
  // The fence held: nothing was created or pushed but by the skill's holder, publishing on a live lease.
  for (const auto& call : calls) {
    SCOPED_TRACE(call.kind + " " + call.name + " from " + call.dir);
    if (call.view == "unknown" && row.outage) continue;
    std::istringstream view(call.view);
    std::string owner, attempt, state, live;
    std::getline(view, owner, ',');
    std::getline(view, attempt, ',');
    std::getline(view, state, ',');
    std::getline(view, live, ',');
    EXPECT_EQ(owner, instance_of(call.dir));
    EXPECT_EQ(state, "publishing");
    EXPECT_EQ(live, "live");
  }
  for (const auto& end : ends) {
    SCOPED_TRACE("end of " + end.kind + " " + end.name);
    if (end.view == "unknown" && row.outage) continue;
    std::istringstream view(end.view);
    std::string owner, attempt, state, live;
    std::getline(view, owner, ',');
    std::getline(view, attempt, ',');
    std::getline(view, state, ',');
    std::getline(view, live, ',');
    // The step's holder still published on a live lease (or had just completed on it).
    EXPECT_TRUE(state == "publishing" || state == "completed") << end.view;
    if (state == "publishing") {
      EXPECT_EQ(live, "live") << end.view;
    }
  }

  const auto rows = fleet.query("SELECT skill, state, repo_name, github_url, attempt::text, coalesce(last_error, '') "
                                "FROM skill_queue ORDER BY position");
  ASSERT_EQ(rows.size(), skills.size());
  std::size_t failed = 0, completed = 0, orphaned = 0;
  for (const auto& r : rows.rows) {
    const std::string skill = r[0].value();
    SCOPED_TRACE(skill);
    if (r[1] == "orphaned") {
      ++orphaned;
      EXPECT_TRUE(row.may_orphan.contains(skill)) << "orphaned unexpectedly";
      continue;
    }
    if (r[1] == "withdrawn" || (row.budget_stop && r[1] == "pending")) {
      if (r[2]) {
        EXPECT_EQ(created[*r[2]] + creating[*r[2]], 0) << "an unfinished skill has a repository";
      }
      continue;
    }
    if (r[1] == "failed") {
      ++failed;
      EXPECT_TRUE(row.may_fail.contains(skill)) << "failed unexpectedly: " << r[5].value_or("") << "\nbox-0 wrote:\n"
                                                << (row.may_fail.empty() && failed == 1 ? outputs[0] : std::string());
      if (r[2]) {
        EXPECT_EQ(created[*r[2]] + creating[*r[2]], 0) << "a failed skill has a repository";
      }
      continue;
    }
    ++completed;
    ASSERT_EQ(r[1], "completed");
    ASSERT_TRUE(r[2].has_value());
    const std::string& name = *r[2];
    // A creation whose caller was killed may have made the repository; none made a second.
    EXPECT_LE(created[name], 1) << "repositories created for " << name;
    EXPECT_GE(created[name] + creating[name], 1) << "no creation of " << name;
    EXPECT_GE(pushed[name], 1) << "nothing pushed to " << name;
    EXPECT_EQ(r[3], "git@github.com:quorvane-systems/" + name + ".git");
    const fs::path bare = fleet.shared.path() / "quorvane-systems" / (name + ".git");
    ASSERT_TRUE(fs::exists(bare));
    EXPECT_NE(git(bare, {"ls-tree", "--name-only", "main"}).find("README.md"), std::string::npos);
  }
  EXPECT_EQ(failed, row.failures);
  EXPECT_EQ(orphaned, row.orphans);
  // No skill failed for a reason other than its own build, and none spent an attempt but where a
  // row killed or froze its holder.
  std::size_t repositories = 0;
  if (fs::exists(fleet.shared.path() / "quorvane-systems"))
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fleet.shared.path() / "quorvane-systems")) ++repositories;
  EXPECT_EQ(repositories, completed + orphaned + row.foreign_repositories) << "a repository no skill names";
  if (row.verify) row.verify(fleet);
}

// Waits for box-0's coding run to begin, while the others go on.
void wait_for_box0_build(Fleet& fleet) {
  ASSERT_TRUE(fleet.until([&] { return fleet.coding(0); }, 60s)) << fleet.agents[0]->output();
}

std::vector<FaultRow> rows() {
  std::vector<FaultRow> out;
  auto add = [&](const std::string& name) -> FaultRow& {
    out.emplace_back().name = name;
    return out.back();
  };
  add("none");
  add("kill_mid_build").act = [](Fleet& f) {
    wait_for_box0_build(f);
    kill_tree(*f.agents[0]);
  };
  {
    auto& row = add("kill_between_create_and_push");
    row.prepare = [](Fleet&, int i, AgentInstall& a) {
      if (i == 0) a.env["FAKE_GH_FLEET_HOLD"] = (a.root() / "created").string();
    };
    row.act = [](Fleet& f) {
      ASSERT_TRUE(f.until([&] { return fs::exists(f.agents[0]->root() / "created"); }, 90s));
      kill_tree(*f.agents[0]);
    };
  }
  add("stop_past_the_lease").act = [](Fleet& f) {
    wait_for_box0_build(f);
    signal_tree(*f.agents[0], SIGSTOP);
    // Frozen until another instance holds box-0's skill: its lease ran out and was taken.
    const auto held = f.query("SELECT skill FROM skill_queue WHERE owner = 'box-0' AND state = 'running'");
    EXPECT_EQ(held.size(), 1u);
    const std::string skill = held.empty() ? std::string() : held.rows.at(0).at(0).value();
    const bool taken = f.until([&] {
      return f.query("SELECT 1 FROM skill_queue WHERE skill = '" + skill + "' AND owner <> 'box-0'").size() == 1;
    }, 90s);
    f.pass(1s);
    signal_tree(*f.agents[0], SIGCONT);
    ASSERT_TRUE(taken) << "nobody took " << skill;
    EXPECT_TRUE(f.until([&] { return f.agents[0]->output().find("to another instance") != std::string::npos; }, 60s))
        << f.agents[0]->output();
  };
  {
    auto& row = add("database_down_shorter_than_a_lease");
    row.act = [](Fleet& f) {
      wait_for_box0_build(f);
      f.pg.stop();
      f.pass(1s);
      f.pg.start();
    };
    row.outage = true;
  }
  {
    auto& row = add("database_down_longer_than_a_lease");
    row.act = [](Fleet& f) {
      wait_for_box0_build(f);
      f.pg.stop();
      f.pass(2 * LEASE + 2s);
      f.pg.start();
    };
    row.outage = true;
  }
  {
    auto& row = add("one_instance_cut_off");
    row.prepare = [](Fleet& f, int i, AgentInstall& a) {
      if (i != 0) return;
      f.proxy = std::make_unique<TcpProxy>(f.pg.port());
      a.env["DATABASE_URL"] = f.pg.url(f.proxy->port());
    };
    row.act = [](Fleet& f) {
      wait_for_box0_build(f);
      f.proxy->set(TcpProxy::Mode::cut);
      f.pass(2 * LEASE + 2s);
      f.proxy->set(TcpProxy::Mode::forward);
    };
  }
  {
    auto& row = add("one_clock_ten_minutes_ahead");
    row.prepare = [](Fleet&, int i, AgentInstall& a) {
      if (i == 0) a.env["QUORVANE_CLOCK_START"] = utc_in(10min);
    };
    // No lease ever ends later than one lease after the database's now, whoever took it.
    row.tick = [](Fleet& f) {
      const auto r = f.query("SELECT count(*)::text FROM skill_queue WHERE lease_expires_at > now() + "
                             "interval '6.5 seconds' OR claimed_at > now()");
      EXPECT_EQ(r.rows.at(0).at(0), "0") << "a lease runs on an instance's clock";
    };
  }
  {
    auto& row = add("a_skill_that_kills_its_agent");
    row.tick = [](Fleet& f) {
      const auto r = f.query("SELECT owner, attempt::text FROM skill_queue WHERE skill = 'Brainfuck' AND state = 'running'");
      if (r.size() == 0) return;
      const std::string owner = r.rows.at(0).at(0).value();
      if (!f.killed.insert(owner + " " + r.rows.at(0).at(1).value()).second) return;
      kill_tree(*f.agents[std::stoul(owner.substr(4))]);
    };
    row.extra_skills = {"Brainfuck"};
    row.may_fail = {"Brainfuck"};
    row.failures = 1;
  }
  {
    auto& row = add("two_skills_one_name");
    row.prepare = [](Fleet& f, int i, AgentInstall&) {
      if (i != 0) return;
      f.model.answer_with([](const std::string& skill) {
        std::string own;
        for (const char ch : skill) own += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return spec_named(skill, skill == "Lisp" || skill == "Scheme" ? "paren-demo" : own + "-demo");
      });
    };
    // The second to reserve the name builds under another, before its coding run: neither fails.
    row.verify = [](Fleet& f) {
      EXPECT_EQ(f.query("SELECT string_agg(repo_name, ' ' ORDER BY repo_name) FROM skill_queue "
                        "WHERE skill IN ('Lisp', 'Scheme')").rows.at(0).at(0),
                "paren-demo-2-skill paren-demo-skill");
    };
  }
  {
    // box-0 passes the fence, then loses the database while its creation and push take longer than
    // the lease: it stops at its local deadline, before anyone else may publish.
    auto& row = add("cut_off_after_the_fence_push_slowed");
    row.prepare = [](Fleet& f, int i, AgentInstall& a) {
      if (i != 0) return;
      f.proxy = std::make_unique<TcpProxy>(f.pg.port());
      a.env["DATABASE_URL"] = f.pg.url(f.proxy->port());
      a.env["FAKE_GH_FLEET_SLOW"] = (a.root() / "fenced").string();
      a.env["FAKE_GH_FLEET_SLOW_SECONDS"] = std::to_string(2 * LEASE.count() + 4);
    };
    row.act = [](Fleet& f) {
      ASSERT_TRUE(f.until([&] { return fs::exists(f.agents[0]->root() / "fenced"); }, 90s));
      f.proxy->set(TcpProxy::Mode::cut);
      f.pass(2 * LEASE + 6s);
      f.proxy->set(TcpProxy::Mode::forward);
    };
  }
  {
    // The last attempt dies between creating the repository and pushing to it: the row is never
    // failed with a repository; it is orphaned and --status says what to do.
    auto& row = add("last_attempt_killed_between_create_and_push");
    row.prepare = [](Fleet&, int i, AgentInstall& a) {
      if (i == 0) a.env["FAKE_GH_FLEET_HOLD"] = (a.root() / "created").string();
    };
    row.act = [](Fleet& f) {
      ASSERT_TRUE(f.until([&] { return fs::exists(f.agents[0]->root() / "created"); }, 90s));
      f.query("UPDATE skill_queue SET spent = max_attempts - 1 WHERE owner = 'box-0' AND state = 'publishing'");
      kill_tree(*f.agents[0]);
    };
    row.may_orphan = {"Go", "Rust", "Zig", "Elixir", "Haskell", "OCaml", "Kotlin", "Lisp", "Scheme", "Swift"};
    row.orphans = 1;
    row.verify = [](Fleet& f) {
      const auto orphan = f.query("SELECT skill FROM skill_queue WHERE state = 'orphaned'");
      ASSERT_EQ(orphan.size(), 1u);
      const auto status = f.agents[1]->run({"--status"});
      EXPECT_NE(status.output.find("orphaned"), std::string::npos) << status.output;
      EXPECT_NE(status.output.find("--retry '" + orphan.rows.at(0).at(0).value() + "'"), std::string::npos)
          << status.output;
    };
  }
  {
    // A directory left by a build killed before its fence, under a name another instance pinned:
    // whoever claims the skill removes it and builds afresh; the half-build is never published.
    auto& row = add("half_built_directory_under_another_pin");
    row.prepare = [](Fleet& f, int i, AgentInstall& a) {
      if (i == 0)
        f.query("INSERT INTO skill_queue (skill, position, attempt, repo_name, fence_token) "
                "VALUES ('Go', 1, 5, 'go-demo-skill', 5)");
      fs::create_directories(a.projects_dir() / "go-demo-skill" / ".git");
      write_file(a.projects_dir() / "go-demo-skill" / "HALF_BUILT", "untested\n");
    };
    row.verify = [](Fleet& f) {
      const fs::path bare = f.shared.path() / "quorvane-systems" / "go-demo-skill.git";
      ASSERT_TRUE(fs::exists(bare));
      EXPECT_EQ(git(bare, {"ls-tree", "--name-only", "main"}).find("HALF_BUILT"), std::string::npos)
          << "the half-build was published";
    };
  }
  {
    // A repository of a project's name made outside the fleet (by hand, or by a local agent): left
    // as it is; the skill publishes under another name.
    auto& row = add("a_repository_made_outside_the_fleet");
    row.prepare = [](Fleet& f, int i, AgentInstall&) {
      if (i != 0) return;
      const fs::path bare = f.shared.path() / "quorvane-systems" / "rust-demo-skill.git";
      const fs::path work = f.shared.path() / "outside";
      fs::create_directories(work);
      run_shell("set -e; /usr/bin/git init -q --bare '" + bare.string() + "'; cd '" + work.string() +
                "'; /usr/bin/git init -q -b main; echo mine > OUTSIDE; /usr/bin/git add OUTSIDE; "
                "/usr/bin/git -c user.name=o -c user.email=o@x commit -qm outside; "
                "/usr/bin/git push -q '" + bare.string() + "' main");
      fs::remove_all(work);
    };
    row.foreign_repositories = 1;
    row.verify = [](Fleet& f) {
      const fs::path bare = f.shared.path() / "quorvane-systems" / "rust-demo-skill.git";
      EXPECT_EQ(git(bare, {"ls-tree", "--name-only", "main"}), "OUTSIDE\n") << "overwritten";
      EXPECT_EQ(f.query("SELECT state || ' ' || repo_name FROM skill_queue WHERE skill = 'Rust'").rows.at(0).at(0),
                "completed rust-demo-2-skill");
    };
  }
  {
    // A skill taken off every instance's list while the fleet runs: withdrawn, never built.
    auto& row = add("a_skill_removed_from_the_list_mid_run");
    row.extra_skills = {"Cobol"};
    row.act = [](Fleet& f) {
      ASSERT_TRUE(f.until([&] { return f.query("SELECT 1 FROM skill_queue WHERE skill = 'Cobol'").size() == 1; }, 30s));
      // Held back as a given-back skill would be, so that no instance takes it before every list changed.
      f.query("UPDATE skill_queue SET not_before = now() + interval '1 hour' WHERE skill = 'Cobol'");
      const std::vector<std::string> without = {"Go", "Rust", "Zig", "Elixir", "Haskell", "OCaml", "Kotlin", "Lisp",
                                                "Scheme", "Swift"};
      for (auto& agent : f.agents) {
        agent->write_skills(without);
        fs::last_write_time(agent->root() / "skill.md", fs::file_time_type::clock::now() + 2s);
      }
      EXPECT_TRUE(f.until([&] {
        return f.query("SELECT 1 FROM skill_queue WHERE skill = 'Cobol' AND state = 'withdrawn'").size() == 1;
      }, 120s));
    };
    row.verify = [](Fleet& f) {
      EXPECT_EQ(f.query("SELECT state || ' ' || attempt FROM skill_queue WHERE skill = 'Cobol'").rows.at(0).at(0),
                "withdrawn 0");
    };
  }
  {
    // Every instance at the last 5 % of the fleet's daily budget: one build at a time holds it.
    auto& row = add("instances_racing_for_the_last_five_percent");
    row.prepare = [](Fleet& f, int i, AgentInstall& a) {
      if (i == 0)
        f.query("INSERT INTO skill_queue_costs (instance_id, skill, stage, cost_usd) VALUES ('old', 'Old', 'build', 0.95)");
      a.env["DAILY_BUDGET_USD"] = "1.00";
      a.env["BUILD_BUDGET_USD"] = "0.05";
    };
    row.tick = [](Fleet& f) {
      const auto held = f.query("SELECT count(*)::text FROM skill_queue WHERE state IN ('running', 'publishing')");
      EXPECT_LE(std::stoi(held.rows.at(0).at(0).value()), 1) << "two builds started on the last 5 %";
    };
    row.budget_stop = true;
  }
  add("random_kills_and_restarts").tick = [](Fleet& f) {
    const auto now = Clock::now();
    if (now - f.started > 16s || now - f.last_kill < 2s) return;
    f.last_kill = now;
    auto& agent = *f.agents[f.random() % f.agents.size()];
    if (agent.running()) kill_tree(agent);
  };
  return out;
}

// One agent that built skills on its own becomes two instances of a fleet: what it completed is
// completed on the shared list with its repository, nothing is built again, nothing is pushed over.
TEST(FleetJoin, OneAgentBecomesAFleetWithoutLosingAnything) {
  PrivatePostgres pg;
  db::Pool pool(pg.url(), db::PoolOptions{.pool_size = 1, .max_overflow = 0, .timeout = 2000ms});
  db::create_tables(pool);
  FakeBackend backend;
  FakeModel model;
  fakes::WsServerThread link;
  TempDir shared{"fleet-join"};
  const fs::path publications = shared.path() / "publications";
  auto set_up = [&](AgentInstall& a, const std::string& id, bool fleet) {
    a.env["PROJECTS_API_URL"] = backend.url();
    a.env["ANTHROPIC_BASE_URL"] = model.url();
    a.env["WS_URL"] = link->base_url();
    a.env["QUORVANE_TIME_SCALE"] = TIME_SCALE;
    a.env["FAKE_GH_REMOTE_ROOT"] = shared.path().string();
    a.env["FAKE_GH_FLEET_DB"] = pg.url();
    a.env["FAKE_GH_FLEET_LOG"] = publications.string();
    a.env["GIT_CONFIG_KEY_0"] = "url." + (shared.path() / "quorvane-systems").string() + "/.insteadOf";
    a.add_tool("gh", gh_tool());
    a.add_tool("git", git_tool());
    if (!fleet) return;
    a.env["SKILL_QUEUE"] = "postgres";
    a.env["DATABASE_URL"] = pg.url();
    a.env["INSTANCE_ID"] = id;
    if (!fs::exists(a.agent_dir() / "portfolio-agent-fleet"))
      fs::create_hard_link(QUORVANE_FLEET_BINARY, a.agent_dir() / "portfolio-agent-fleet");
  };
  AgentInstall single;
  single.write_skills({"Go", "Rust"});
  set_up(single, "", false);
  single.start();
  ASSERT_TRUE(single.wait_for([&] { return single.recorded("completed", "Go") && single.recorded("completed", "Rust"); },
                              90s))
      << single.output();
  single.signal(SIGTERM);
  single.finish();
  const fs::path go = shared.path() / "quorvane-systems" / "go-demo-skill.git";
  const fs::path rust = shared.path() / "quorvane-systems" / "rust-demo-skill.git";
  const std::string go_head = git(go, {"rev-parse", "main"}), rust_head = git(rust, {"rev-parse", "main"});
  const auto before = fs::file_size(publications);

  // The migration: the same directory with the shared list, started first, then a second instance.
  single.write_skills({"Go", "Rust", "Zig"});
  set_up(single, "box-0", true);
  AgentInstall second;
  second.write_skills({"Go", "Rust", "Zig"});
  set_up(second, "box-1", true);
  single.start();
  ASSERT_TRUE(single.wait_for_output("built before are recorded as completed", 60s)) << single.output();
  second.start();
  const bool done = single.wait_for([&] {
    return pool.checkout()->exec("SELECT 1 FROM skill_queue WHERE state <> 'completed'").size() == 0 &&
           single.output().find("All skills have been built!") != std::string::npos &&
           second.output().find("All skills have been built!") != std::string::npos;
  }, 120s);
  single.signal(SIGTERM);
  second.signal(SIGTERM);
  const auto one = single.finish(), two = second.finish();
  ASSERT_TRUE(done) << one.output << two.output;
  const auto rows = pool.checkout()->exec("SELECT skill || ' ' || state || ' ' || coalesce(repo_name, '-') FROM skill_queue "
                                          "ORDER BY position");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.rows[0][0], "Go completed go-demo-skill");
  EXPECT_EQ(rows.rows[1][0], "Rust completed rust-demo-skill");
  EXPECT_EQ(rows.rows[2][0], "Zig completed zig-demo-skill");
  EXPECT_EQ(git(go, {"rev-parse", "main"}), go_head) << "Go's repository was pushed over";
  EXPECT_EQ(git(rust, {"rev-parse", "main"}), rust_head) << "Rust's repository was pushed over";
  std::ifstream log(publications);
  log.seekg(static_cast<std::streamoff>(before));
  std::string line, after;
  while (std::getline(log, line)) after += line + "\n";
  EXPECT_EQ(after.find("go-demo-skill"), std::string::npos) << after;
  EXPECT_EQ(after.find("rust-demo-skill"), std::string::npos) << after;
  EXPECT_NE(after.find("call create zig-demo-skill"), std::string::npos) << after;
  for (const auto* output : {&one.output, &two.output})
    for (const char* skill : {"for: Go ===", "for: Rust ==="})
      EXPECT_EQ(output->find(skill), std::string::npos) << "built again: " << *output;
}

INSTANTIATE_TEST_SUITE_P(Rows, FleetFaults, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& row_info) { return row_info.param.name; });

}  // namespace
}  // namespace quorvane::testing

// The fleet's throughput: real portfolio-agent-fleet processes over one shared skill list in a running
// PostgreSQL (QUORVANE_BENCH_DATABASE_URL, else QUORVANE_TEST_DATABASE_URL), against the local stand-in
// stack served in this process, with a stand-in claude that takes a fixed time per build. Skills per
// hour with 1, 4 and 8 instances, from their start until every skill of the list is finished; 4 and 8
// are set beside the single instance's rate from the same run, against a goal of 0.9 x N of it.
//
//   fleet_bench [--skills M] [--build-seconds S] [--instances N,N,...]
//
// Each round runs on a fresh list in a schema of its own (dropped after), a fresh stack and fresh
// local remotes, so that no round finds another's records or repositories.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/db/create_tables.hpp"
#include "quorvane/db/pool.hpp"
#include "quorvane/db/record.hpp"
#include "rows.hpp"
#include "stack.hpp"

namespace fs = std::filesystem;
namespace db = quorvane::db;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The design's waits scaled as the fleet's fault test scales them: a 6 s lease renewed every 1.5 s,
// which eight instances on a loaded machine still keep.
constexpr const char* TIME_SCALE = "0.05";

std::string schema_url(const std::string& base, const std::string& schema) {
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

std::string random_key() {
  return db::new_uuid().substr(0, 8) + db::new_uuid().substr(0, 8);
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The stand-in stack on a thread of its own, records in memory.
class StackThread {
 public:
  StackThread() {
    quorvane::devstack::StackOptions options;
    options.agent_key = random_key();
    options.model_key = random_key();
    options.marketplace_token = random_key();
    options.sentry_key = random_key();
    stack_.emplace(io_, options);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StackThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::vector<std::string> environment() const {
    std::vector<std::string> lines;
    std::istringstream in(stack_->agent_environment());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::optional<quorvane::devstack::Stack> stack_;
  std::thread thread_;
};

pid_t spawn(const std::string& program, const std::vector<std::string>& env, const fs::path& cwd,
            const fs::path& log) {
  std::vector<std::string> e = env;
  std::string p = program;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  char* argv[] = {p.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// SIGTERM, then SIGKILL after 20 s; the exit status, or -signal.
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + 20s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

struct Round {
  double seconds = 0;
  int completed = 0;
  int failed = 0;
  bool finished = false;
  double cpu_seconds = 0;  // of the agents and everything they ran (git, the stand-ins)
};

// `instances` agents over one list of `skills` skills, until every row is completed or failed.
Round run_round(const std::string& base_url, int instances, int skills, int build_seconds,
                const fs::path& work) {
  const std::string schema = "fleet_bench_" + db::new_uuid().substr(0, 8);
  db::Pool admin(base_url, db::PoolOptions{.pool_size = 1, .max_overflow = 0});
  admin.checkout()->exec("CREATE SCHEMA " + schema);
  const std::string url = schema_url(base_url, schema);
  Round round;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  {
    db::Pool pool(url, db::PoolOptions{.pool_size = 1, .max_overflow = 0});
    db::create_tables(pool);
    StackThread stack;
    const fs::path dir = work / ("round-" + std::to_string(instances));
    const fs::path remotes = dir / "remotes";
    const fs::path bin = dir / "bin";
    fs::create_directories(remotes);
    fs::create_directories(bin);
    // Only the stand-ins and git on the agents' PATH: no real claude or gh can run.
    fs::create_symlink(QUORVANE_SOURCE_DIR "/tests/fakes/tools/claude", bin / "claude");
    fs::create_symlink(QUORVANE_SOURCE_DIR "/tests/fakes/tools/gh", bin / "gh");
    fs::create_symlink("/usr/bin/git", bin / "git");
    std::string list = "# Skills\n";
    for (int i = 1; i <= skills; ++i) list += std::to_string(i) + ". Bench skill " + std::to_string(i) + "\n";

    std::vector<pid_t> pids;
    std::vector<fs::path> logs;
    const auto start = Clock::now();
    for (int i = 0; i < instances; ++i) {
      const fs::path root = dir / ("instance-" + std::to_string(i));
      fs::create_directories(root / "agent");
      write_file(root / "skill.md", list);
      const fs::path program = root / "agent" / "portfolio-agent-fleet";
      fs::copy_file(QUORVANE_FLEET_BIN, program);
      std::vector<std::string> env = stack.environment();
      for (
          const std::string& v : std::vector<std::string>{
              "PATH=" + bin.string(), "HOME=" + root.string(), std::string("GIT_CONFIG_NOSYSTEM=1"),
              std::string("GIT_CONFIG_GLOBAL=/dev/null"), std::string("GIT_TERMINAL_PROMPT=0"),
              std::string("GIT_AUTHOR_NAME=Quorvane Bench"),
              std::string("GIT_AUTHOR_EMAIL=bench@quorvane.invalid"),
              std::string("GIT_COMMITTER_NAME=Quorvane Bench"),
              std::string("GIT_COMMITTER_EMAIL=bench@quorvane.invalid"), "GIT_CONFIG_COUNT=1",
              "GIT_CONFIG_KEY_0=url." + (remotes / "quorvane-systems").string() + "/.insteadOf",
              std::string("GIT_CONFIG_VALUE_0=git@github.com:quorvane-systems/"),
              "FAKE_GH_REMOTE_ROOT=" + remotes.string(), std::string("QUORVANE_TIME_SCALE=") + TIME_SCALE,
              "SKILL_QUEUE=postgres", "DATABASE_URL=" + url, "INSTANCE_ID=bench-" + std::to_string(i),
              // The stand-in claude: a fixed time per build, a small project, the CLI's JSON result.
              std::string("QUORVANE_CODING_TOOL_ENV=FAKE_CLAUDE_*"),
              "FAKE_CLAUDE_SLEEP=" + std::to_string(build_seconds),
              std::string("FAKE_CLAUDE_WRITE_FILES=README.md=# Bench\nmain.py=print('hi')\n"),
              std::string(
                  R"(FAKE_CLAUDE_STDOUT={"type":"result","subtype":"success","is_error":false,"result":"Built."})"),
              // Acts as a user's CLI where the bench runs as root.
              std::string("FAKE_CLAUDE_UID=1000")})
        env.push_back(v);
      logs.push_back(root / "agent.log");
      pids.push_back(spawn(program.string(), env, root, logs.back()));
    }
    // Finished when every skill of the list has a final row; the agents seed the list themselves.
    const auto deadline = start + std::chrono::seconds(60 + 4 * skills * (build_seconds + 2));
    std::exception_ptr fault;
    try {
      while (Clock::now() < deadline) {
        const auto rows = pool.checkout()->exec(
            "SELECT count(*) FILTER (WHERE state = 'completed'), count(*) FILTER (WHERE state = 'failed'), "
            "count(*) "
            "FROM skill_queue");
        const auto count = [&](std::size_t column) {
          return std::stoi(rows.rows.at(0).at(column).value_or("0"));
        };
        round.completed = count(0);
        round.failed = count(1);
        if (count(2) == skills && round.completed + round.failed == skills) {
          round.finished = true;
          break;
        }
        bool ended = false;
        for (const pid_t pid : pids) ended = ended || ::waitpid(pid, nullptr, WNOHANG) == pid;
        if (ended) break;
        std::this_thread::sleep_for(100ms);
      }
    } catch (...) {
      // The agents are stopped below whatever went wrong, then the fault is passed on.
      fault = std::current_exception();
    }
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (std::size_t i = 0; i < pids.size(); ++i) {
      const int status = stop(pids[i]);
      if (status != 0 || !round.finished) {
        std::ifstream log(logs[i]);
        std::stringstream text;
        text << log.rdbuf();
        const std::string all = text.str();
        std::fprintf(stderr, "instance bench-%zu ended with %d; its log ends:\n%s\n", i, status,
                     all.substr(all.size() > 3000 ? all.size() - 3000 : 0).c_str());
      }
    }
    if (fault) std::rethrow_exception(fault);
  }
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  round.cpu_seconds =
      seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
  admin.checkout()->exec("DROP SCHEMA " + schema + " CASCADE");
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  int skills = 24;
  int build_seconds = 2;
  std::vector<int> counts = {1, 4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--skills" && i + 1 < argc)
      skills = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--build-seconds" && i + 1 < argc)
      build_seconds = std::max(0, std::atoi(argv[++i]));
    else if (flag == "--instances" && i + 1 < argc) {
      counts.clear();
      std::istringstream in(argv[++i]);
      for (std::string n; std::getline(in, n, ',');) counts.push_back(std::max(1, std::atoi(n.c_str())));
    } else {
      std::fprintf(stderr, "usage: fleet_bench [--skills M] [--build-seconds S] [--instances N,N,...]\n");
      return 2;
    }
  }
  if (std::find(counts.begin(), counts.end(), 1) == counts.end()) counts.insert(counts.begin(), 1);
  const char* env = std::getenv("QUORVANE_BENCH_DATABASE_URL");
  if (!env) env = std::getenv("QUORVANE_TEST_DATABASE_URL");
  if (!env) {
    std::fprintf(stderr, "fleet_bench: set QUORVANE_BENCH_DATABASE_URL (or QUORVANE_TEST_DATABASE_URL)\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("quorvane-fleet-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::vector<std::pair<int, double>> rates;
  int status = 0;
  try {
    for (const int n : counts) {
      const Round round = run_round(env, n, skills, build_seconds, work);
      const double rate = round.completed / round.seconds * 3600;
      // CPU per skill bounds what the machine's cores can give the fleet, whatever N.
      std::printf(
          "%d instance(s): %d of %d skills completed, %d failed, in %.1f s: %.0f skills/h; agents' CPU %.2f "
          "s "
          "per skill, %.2f cores busy\n",
          n, round.completed, skills, round.failed, round.seconds, rate, round.cpu_seconds / skills,
          round.cpu_seconds / round.seconds);
      std::fflush(stdout);
      if (!round.finished || round.completed != skills) status = 1;
      rates.emplace_back(n, rate);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fleet_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(work);
  double single = 0;
  for (const auto& [n, rate] : rates)
    if (n == 1) single = rate;
  for (const auto& [n, rate] : rates) {
    if (n == 1) continue;
    char goal[64];
    std::snprintf(goal, sizeof goal, ">= %.1fx (0.9 x %d)", 0.9 * n, n);
    quorvane::bench::print_row({"fleet: skills/h, " + std::to_string(n) +
                                    " instances over one list (vs 1 instance, " + std::to_string(skills) +
                                    " skills, " + std::to_string(build_seconds) + " s builds)",
                                rate, single, "skills/h", goal, single > 0 && rate >= 0.9 * n * single});
  }
  return status;
}

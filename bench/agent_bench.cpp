// The agent as a process: the real portfolio-agent started against loopback peers (a projects
// backend and an agent-link server), with nothing to build, so it goes idle after its first pass.
// Measured per start: exec -> first heartbeat received by the backend, resident memory after 3 s of
// idling, SIGTERM -> exit. The baseline is a script doing the same first duty (baseline_agent.py).
// Then --stops more starts of the agent alone, each stopped after a different idle time spread over
// two seconds (a stop that waits for a timer's next tick shows at some phases only): SIGTERM -> exit,
// median, 95th percentile and maximum. A stop measured at one fixed moment hides such a wait.
//
//   agent_bench [--runs N] [--stops N] [--agent PATH] [--breakdown] [--tls] [--versus PATH]
//
// --breakdown prints the agent's resident kB per mapped file at the 3 s sample of every run.
// --tls puts the backend behind TLS, as production peers are, with a test CA the agent finds in a hashed
// certificate directory (SSL_CERT_DIR, as /etc/ssl/certs is found), and measures the agent against it
// beside the same agent against a plain backend, run for run.
// --versus PATH measures another build of the agent (an earlier commit's, say) beside this one, run for
// run, in the same way (over TLS with --tls); those rows are printed, not rows of the table.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "fakes/ws/ws_server.hpp"
#include "rows.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using namespace quorvane;

struct Sample {
  double heartbeat_ms = 0;
  double rss_mib = 0;
  double stop_ms = 0;
};

std::atomic<Clock::rep> first_heartbeat{0};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Nearest-rank percentile (p in 0..100).
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double rss_mib(pid_t pid) {
  std::ifstream status(std::string("/proc/") + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // in kB
  }
  throw std::runtime_error(std::string("no VmRSS for process ") + std::to_string(pid));
}

bool breakdown = false;

// "<subject hash>.0", the name OpenSSL looks a CA up by in a certificate directory.
std::string subject_hash_name(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) throw std::runtime_error("cannot read the test CA");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
  X509_free(cert);
  return name;
}

void print_breakdown(pid_t pid) {
  std::ifstream smaps(std::string("/proc/") + std::to_string(pid) + "/smaps");
  std::map<std::string, long> by_name;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      by_name[name.empty() ? "[anonymous]" : name] += std::stol(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
               line.find(':') > line.find('-')) {
      // "start-end perms offset dev inode   name": the name is the sixth field, possibly absent.
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      name.clear();
      std::getline(fields >> std::ws, name);
    }
  }
  std::vector<std::pair<long, std::string>> rows;
  for (const auto& [n, kb] : by_name) rows.emplace_back(kb, n);
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [kb, n] : rows) {
    if (kb > 0) std::fprintf(stderr, "  %6ld kB  %s\n", kb, n.c_str());
  }
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Starts the program and waits for its first heartbeat; returns the start time and the process id.
std::pair<Clock::time_point, pid_t> start_until_heartbeat(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env, const fs::path& cwd) {
  first_heartbeat = 0;
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env, cwd);
  while (first_heartbeat == 0) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error(args[0] + " ended before its heartbeat");
    if (Clock::now() - start > 10s) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      throw std::runtime_error(args[0] + " sent no heartbeat within 10 s");
    }
    std::this_thread::sleep_for(100us);
  }
  return {start, pid};
}

double stop_ms(pid_t pid) {
  const auto stop = Clock::now();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
}

Sample measure(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& cwd) {
  const auto [start, pid] = start_until_heartbeat(args, env, cwd);
  Sample sample;
  sample.heartbeat_ms =
      std::chrono::duration<double, std::milli>(Clock::duration(first_heartbeat.load()) - start.time_since_epoch())
          .count();
  std::this_thread::sleep_until(start + 3s);
  sample.rss_mib = rss_mib(pid);
  if (breakdown && args[0].find("python") == std::string::npos) print_breakdown(pid);
  sample.stop_ms = stop_ms(pid);
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int stops = 24;
  std::string agent = QUORVANE_AGENT_BIN;
  bool tls = false;
  std::string versus;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--breakdown") breakdown = true;
    else if (flag == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--stops" && i + 1 < argc) stops = std::max(1, std::atoi(argv[++i]));
    else if (flag == "--agent" && i + 1 < argc) agent = argv[++i];
    else if (flag == "--tls") tls = true;
    else if (flag == "--versus" && i + 1 < argc) versus = argv[++i];
  }
  std::optional<fakes::TestCa> ca;
  fakes::HttpServerOptions backend_options;
  if (tls) {
    ca.emplace();
    backend_options.tls = ca->issue();
  }

  const auto handler = [](const fakes::HttpRequest& request) -> boost::asio::awaitable<fakes::HttpResponse> {
    if (request.path.ends_with("/heartbeat")) {
      Clock::rep none = 0;
      first_heartbeat.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      co_return fakes::HttpResponse::json(200, Json::object());
    }
    if (request.path.ends_with("/pending-instructions")) co_return fakes::HttpResponse::json(200, Json::array());
    co_return fakes::HttpResponse::json(404, Json::object());
  };
  fakes::BackgroundHttpServer backend(handler, backend_options);
  fakes::BackgroundHttpServer plain_backend(handler);
  fakes::WsServerThread link;

  // The agent finds skill.md beside its directory and state.json in it: one skill, already built.
  const fs::path root = fs::temp_directory_path() / (std::string("quorvane-agent-bench-") + std::to_string(::getpid()));
  fs::create_directories(root / "agent");
  std::ofstream(root / "skill.md") << "# Skills\n1. Bench skill\n";
  std::ofstream(root / "agent" / "state.json")
      << R"({"completed": ["Bench skill"], "failed": [], "in_progress": null})" << "\n";
  const fs::path binary = root / "agent" / "portfolio-agent";
  fs::copy_file(agent, binary, fs::copy_options::overwrite_existing);
  // The other build runs from the same directory, under a name of its own.
  const fs::path other = root / "agent" / "portfolio-agent-versus";
  if (!versus.empty()) fs::copy_file(versus, other, fs::copy_options::overwrite_existing);

  const char* path = std::getenv("PATH");
  std::vector<std::string> env = {
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "HOME=" + root.string(),
      "PROJECTS_API_URL=" + backend.url(),
      "AGENT_API_KEY=bench-agent-key",
      "ANTHROPIC_API_KEY=bench-model-key",
      "WS_URL=" + link->base_url(),
  };
  if (ca) {
    fs::create_directories(root / "certs");
    std::ofstream(root / "certs" / subject_hash_name(ca->cert_pem())) << ca->cert_pem();
    env.push_back("SSL_CERT_DIR=" + (root / "certs").string());
  }

  using bench::Row;
  if (tls) {
    std::vector<std::string> plain_env = env;
    for (auto& e : plain_env) {
      if (e.starts_with("PROJECTS_API_URL=")) e = "PROJECTS_API_URL=" + plain_backend.url();
    }
    std::vector<double> hb, rss, plain_hb, plain_rss, other_hb, other_rss;
    for (int i = 0; i < runs; ++i) {
      const auto o = measure({binary.string()}, env, root / "agent");
      const auto p = measure({binary.string()}, plain_env, root / "agent");
      std::fprintf(stderr, "run %d: agent over TLS %.1f ms %.2f MiB | plain %.1f ms %.2f MiB", i + 1, o.heartbeat_ms,
                   o.rss_mib, p.heartbeat_ms, p.rss_mib);
      hb.push_back(o.heartbeat_ms);
      rss.push_back(o.rss_mib);
      plain_hb.push_back(p.heartbeat_ms);
      plain_rss.push_back(p.rss_mib);
      if (!versus.empty()) {
        const auto v = measure({other.string()}, env, root / "agent");
        std::fprintf(stderr, " | versus over TLS %.1f ms %.2f MiB", v.heartbeat_ms, v.rss_mib);
        other_hb.push_back(v.heartbeat_ms);
        other_rss.push_back(v.rss_mib);
      }
      std::fprintf(stderr, "\n");
    }
    fs::remove_all(root);
    const double h = median(hb), r = median(rss), ph = median(plain_hb);
    bench::print_row(Row{"agent over TLS: exec -> first heartbeat (vs plain backend)", h, ph, "ms", "<= plain + 15 ms",
                         h <= ph + 15});
    bench::print_row(Row{"agent over TLS: idle VmRSS after 3 s (vs plain backend)", r, median(plain_rss), "MiB",
                         "<= 8.5 MiB", r <= 8.5});
    if (!versus.empty()) {
      std::printf("versus %s over TLS: exec -> first heartbeat %.1f ms against %.1f ms, idle VmRSS %.2f MiB against "
                  "%.2f MiB (medians)\n",
                  versus.c_str(), h, median(other_hb), r, median(other_rss));
    }
    return 0;
  }

  std::vector<double> ours_hb, ours_rss, ours_stop, base_hb, base_rss, base_stop, other_hb, other_rss;
  for (int i = 0; i < runs; ++i) {
    const auto o = measure({binary.string()}, env, root / "agent");
    const auto b = measure({"/usr/bin/python3", QUORVANE_BENCH_DIR "/baseline_agent.py"}, env, root);
    if (!versus.empty()) {
      const auto v = measure({other.string()}, env, root / "agent");
      std::fprintf(stderr, "run %d: versus %.1f ms %.2f MiB %.1f ms\n", i + 1, v.heartbeat_ms, v.rss_mib, v.stop_ms);
      other_hb.push_back(v.heartbeat_ms);
      other_rss.push_back(v.rss_mib);
    }
    std::fprintf(stderr, "run %d: agent %.1f ms %.2f MiB %.1f ms | script %.1f ms %.2f MiB %.1f ms\n", i + 1,
                 o.heartbeat_ms, o.rss_mib, o.stop_ms, b.heartbeat_ms, b.rss_mib, b.stop_ms);
    ours_hb.push_back(o.heartbeat_ms);
    ours_rss.push_back(o.rss_mib);
    ours_stop.push_back(o.stop_ms);
    base_hb.push_back(b.heartbeat_ms);
    base_rss.push_back(b.rss_mib);
    base_stop.push_back(b.stop_ms);
  }
  // Idle stops at spread phases: the k-th waits 300 ms + k/stops of 2 s after the first heartbeat.
  std::vector<double> idle_stops;
  for (int k = 0; k < stops; ++k) {
    const auto [start, pid] = start_until_heartbeat({binary.string()}, env, root / "agent");
    (void)start;
    std::this_thread::sleep_for(300ms + 2000ms * k / stops);
    idle_stops.push_back(stop_ms(pid));
    std::fprintf(stderr, "stop %d: %.1f ms\n", k + 1, idle_stops.back());
  }
  fs::remove_all(root);

  const double hb = median(ours_hb), rss = median(ours_rss), stop = median(ours_stop);
  bench::print_row(Row{"agent: exec -> first heartbeat (vs python3 script)", hb, median(base_hb), "ms", "<= 30 ms", hb <= 30});
  bench::print_row(Row{"agent: idle VmRSS after 3 s (vs python3 script)", rss, median(base_rss), "MiB", "<= 8 MiB", rss <= 8});
  if (!versus.empty()) {
    std::printf("versus %s: exec -> first heartbeat %.1f ms against %.1f ms, idle VmRSS %.2f MiB against %.2f MiB "
                "(medians)\n",
                versus.c_str(), hb, median(other_hb), rss, median(other_rss));
  }
  bench::print_row(Row{"agent: SIGTERM -> exit, idle (vs python3 script)", stop, median(base_stop), "ms", "<= 50 ms", stop <= 50});
  const double stop_median = median(idle_stops), stop_p95 = percentile(idle_stops, 95);
  const double stop_max = *std::max_element(idle_stops.begin(), idle_stops.end());
  std::printf("agent: SIGTERM -> exit over %zu idle stops: median %.1f ms, p95 %.1f ms, max %.1f ms\n",
              idle_stops.size(), stop_median, stop_p95, stop_max);
  const std::string over = " of " + std::to_string(idle_stops.size()) + " idle stops (vs their median)";
  bench::print_row(Row{"agent: SIGTERM -> exit, p95" + over, stop_p95, stop_median, "ms", "<= 50 ms", stop_p95 <= 50});
  bench::print_row(Row{"agent: SIGTERM -> exit, max" + over, stop_max, stop_median, "ms", "<= 50 ms", stop_max <= 50});
  return 0;
}

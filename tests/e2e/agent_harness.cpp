/*
 * Plays the services the agent talks to and runs the real agent binary as a child process in a
 * throwaway install. The fake servers answer from state guarded by a mutex, and the backend's
 * queries are worked out from the requests it received. A test sets the environment map, the tools
 * and the skill list before start(), as spawn() copies the map into the new process. Then it polls
 * the log and the state file, signals, and calls finish(). Starting sets pid_, finish() clears it,
 * and the destructor kills whatever it still names.
 */
#include "e2e/agent_harness.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvane/process/process.hpp"
#include "quorvane/text/text.hpp"

extern char** environ;

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::testing {
namespace {

// Turns each run of characters other than letters and digits into one dash, with none at either
// end: "Node.js / Web" gives node-js-web and "C++" gives c. A skill without a letter or digit
// gives project.
std::string slug(const std::string& skill) {
  std::string out;
  // unsigned char, because std::isalnum and std::tolower are undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  for (unsigned char c : skill) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "project" : out;
}

// The answer FakeModel gives unless a test sets another. For Go the name is go-demo and the title
// Go Demo, and the JSON sits in a Markdown fence that the agent has to take off.
std::string default_spec(const std::string& skill) {
  Json spec = Json::object();
  spec["name"] = slug(skill) + "-demo";
  spec["title"] = skill + " Demo";
  spec["description"] = "A small demo of " + skill + ".";
  spec["tech_stack"] = Json::array({skill, "Make"});
  spec["build_prompt"] = "Build a tiny " + skill + " program with a test.";
  return "```json\n" + spec.dump(2) + "\n```";
}

}  // namespace

FakeBackend::FakeBackend() {
  server_ = std::make_unique<fakes::BackgroundHttpServer>(
      [this](const fakes::HttpRequest& r) -> net::awaitable<fakes::HttpResponse> {
        std::unique_lock lock(mutex_);
        const std::string prefix = "/api/v1";
        const std::string path = r.path.rfind(prefix, 0) == 0 ? r.path.substr(prefix.size()) : r.path;
        if (r.method == "POST" && path == "/heartbeat") co_return fakes::HttpResponse::json(200, {{"ok", true}});
        if (r.method == "GET" && path == "/portfolio/pending-instructions") {
          // Released before the wait: a mutex held across co_await would block the other users of
          // records_ for 150 ms and might be unlocked on another thread. Nothing below touches
          // shared state.
          lock.unlock();
          // Give the agent link time to connect before the first build reports on it.
          net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(150));
          co_await pause.async_wait(net::use_awaitable);
          co_return fakes::HttpResponse::json(200, Json::array());
        }
        if (r.method == "GET" && path == "/portfolio/lookup") {
          std::string name;
          for (const auto& [k, v] : r.params())
            if (k == "name") name = v;
          const auto it = records_.find(name);
          if (it == records_.end()) co_return fakes::HttpResponse::json(404, {{"detail", "not found"}});
          co_return fakes::HttpResponse::json(200, it->second);
        }
        if (r.method == "POST" && path == "/portfolio") {
          Json record = r.json();
          record["id"] = "p-" + std::to_string(next_id_++);
          records_[record["name"].get<std::string>()] = record;
          co_return fakes::HttpResponse::json(201, record);
        }
        if (r.method == "PATCH" && path.rfind("/portfolio/", 0) == 0) {
          const std::string id = path.substr(std::string("/portfolio/").size());
          // Records are keyed by name but patched by id, hence the scan. The patch overwrites or
          // adds top-level fields and leaves the rest.
          for (auto& [name, record] : records_)
            if (record["id"] == id) {
              // Kept in a variable because items() only refers to the object; a temporary would be
              // gone while the loop runs.
              const Json patch = r.json();
              for (const auto& [k, v] : patch.items()) record[k] = v;
              co_return fakes::HttpResponse::json(200, record);
            }
          co_return fakes::HttpResponse::json(404, {{"detail", "no such project"}});
        }
        if (r.method == "POST" && path.rfind("/portfolio/", 0) == 0 && path.size() > 4 &&
            path.substr(path.size() - 4) == "/log")
          co_return fakes::HttpResponse::json(200, {{"ok", true}});
        co_return fakes::HttpResponse::json(404, {{"detail", "unknown endpoint"}});
      });
}

void FakeBackend::add_record(const std::string& name, const std::string& id) {
  std::lock_guard lock(mutex_);
  Json record = Json::object();
  record["id"] = id;
  record["name"] = name;
  record["status"] = "building";
  records_[name] = record;
}

// Leaves out the two polled endpoints, whose number of calls depends on timing, so that the list
// can be compared as a whole.
std::vector<std::string> FakeBackend::calls() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    if (r.path.ends_with("/heartbeat") || r.path.ends_with("/pending-instructions")) continue;
    out.push_back(r.method + " " + r.path);
  }
  return out;
}

std::vector<std::string> FakeBackend::log_lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests())
    if (r.method == "POST" && r.path.ends_with("/log")) out.push_back(r.json().value("message", ""));
  return out;
}

std::vector<Json> FakeBackend::updates() const {
  std::vector<Json> out;
  for (const auto& r : requests())
    if (r.method == "PATCH") out.push_back(r.json());
  return out;
}

std::size_t FakeBackend::heartbeats() const {
  std::size_t n = 0;
  for (const auto& r : requests())
    if (r.path.ends_with("/heartbeat")) ++n;
  return n;
}

FakeModel::FakeModel() : reply_(default_spec) {
  server_ = std::make_unique<fakes::BackgroundHttpServer>(
      [this](const fakes::HttpRequest& r) -> net::awaitable<fakes::HttpResponse> {
        const Json body = r.json();
        const std::string message = body["messages"][0]["content"].get<std::string>();
        const std::string prefix = "Generate a portfolio demo project for the skill: ";
        // The skill stands between the fixed opening and the first newline. The opening is cut off
        // by its length, so its wording here has to keep pace with the agent's prompt.
        std::string skill = message.substr(prefix.size());
        skill = skill.substr(0, skill.find('\n'));
        std::string text;
        // Used unless usage_with() gave a function, whose result replaces the whole object. Cost
        // checks in the tests rest on these 1000 and 500 tokens.
        Json usage = Json{{"input_tokens", 1000}, {"output_tokens", 500}};
        {
          std::lock_guard lock(mutex_);
          text = reply_(skill);
          if (usage_) usage = usage_(skill);
        }
        Json reply = Json::object();
        reply["id"] = "msg_1";
        reply["type"] = "message";
        reply["role"] = "assistant";
        reply["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
        reply["stop_reason"] = "end_turn";
        reply["usage"] = usage;
        co_return fakes::HttpResponse::json(200, reply);
      });
}

void FakeModel::usage_with(std::function<Json(const std::string&)> usage) {
  std::lock_guard lock(mutex_);
  usage_ = std::move(usage);
}

void FakeModel::answer_with(std::function<std::string(const std::string&)> reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

AgentInstall::AgentInstall(InstallPlace place) {
  root_ = place == InstallPlace::tmp ? tmp_dir_.emplace("quorvane-e2e").path() : install_dir_.emplace("quorvane-e2e").path();
  fs::create_directories(agent_dir());
  fs::create_directories(remotes());
  // A hard link keeps the install cheap; the agent finds its files beside the link, not the build tree.
  std::error_code ec;
  fs::create_hard_link(QUORVANE_AGENT_BINARY, agent_dir() / "portfolio-agent", ec);
  if (ec) fs::copy_file(QUORVANE_AGENT_BINARY, agent_dir() / "portfolio-agent");
  env["ANTHROPIC_API_KEY"] = "test-model-key";
  env["AGENT_API_KEY"] = "test-agent-key";
  env["QUORVANE_TIME_SCALE"] = "0.01";
  env["FAKE_GH_REMOTE_ROOT"] = remotes().string();
  // Any push to the production address lands in the local remotes instead of leaving the machine.
  env["GIT_CONFIG_COUNT"] = "1";
  env["GIT_CONFIG_KEY_0"] = "url." + (remotes() / "quorvane-systems").string() + "/.insteadOf";
  env["GIT_CONFIG_VALUE_0"] = "git@github.com:quorvane-systems/";
  env["FAKE_CLAUDE_WRITE_FILES"] = "README.md=# Demo\nmain.py=print('hi')\n";
  // What the CLI prints with --output-format json.
  env["FAKE_CLAUDE_STDOUT"] = R"({"type":"result","subtype":"success","is_error":false,"result":"Built the project."})";
  // Acts as the CLI run by a user where a test runs the agent as root without the sandbox.
  env["FAKE_CLAUDE_UID"] = kStandinUid;
}

AgentInstall::~AgentInstall() {
  // True when a test ends before finish(). The waitpid after the kill reaps the child, so no
  // zombie stays behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// A root fleet instance builds as a user of its own, which an operator creates: the test does, and
// leaves it, as an operator would: tests running side by side share instance names (box-0, ...), and
// one removing the user would fail the other's builds.
void AgentInstall::ensure_build_user() {
  const auto id = env.find("INSTANCE_ID");
  // Nothing to do unless the agent will run as root under a non-empty INSTANCE_ID; the entry may
  // also be present without a value, which stands for an unset variable.
  if (::geteuid() != 0 || unprivileged || id == env.end() || !id->second || id->second->empty()) return;
  const std::string name = "quorvane-build-" + *id->second;
  if (::getpwnam(name.c_str()) || name == made_build_user_) return;
  process::Options options;
  options.timeout = std::chrono::seconds(30);
  const auto made = process::run({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                  "/nonexistent", "--shell", "/usr/sbin/nologin", name},
                                 options);
  // Another test may have made it meanwhile.
  if (made.exit_code != 0 && !::getpwnam(name.c_str()))
    throw std::runtime_error("cannot make the build user " + name + ": " + made.err);
  made_build_user_ = name;
}

void AgentInstall::write_skills(const std::vector<std::string>& skills) {
  std::string text = "# Skills\n";
  for (std::size_t i = 0; i < skills.size(); ++i) text += std::to_string(i + 1) + ". " + skills[i] + "\n";
  write_file(root() / "skill.md", text);
}

// Runs the agent from a file that exists only in memory. The path /proc/self/fd/N works in the
// child because the inherited descriptor keeps its number N there.
void AgentInstall::start_from_memory() {
  const int fd = ::memfd_create("portfolio-agent", 0);  // inherited by the spawned child, which runs it
  if (fd < 0) throw std::runtime_error("cannot create an in-memory file");
  const std::string image = read_file(agent_dir() / "portfolio-agent");
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot fill the in-memory file");
    }
    done += static_cast<std::size_t>(n);
  }
  try {
    pid_ = spawn("/proc/self/fd/" + std::to_string(fd), {}, root() / "agent.log");
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

void AgentInstall::add_tool(const std::string& name, const std::string& script) {
  const fs::path tool = bin_.path() / name;
  // Removed first because the name may be a symlink from use_claude(): writing through it would
  // overwrite the program it points to.
  fs::remove(tool);
  write_file(tool, script);
  // Any user may run it: a root agent's builds run as an unprivileged user.
  fs::permissions(tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::vector<std::string> AgentInstall::environment() const {
  // PATH is the tool directory alone, so a program is found by name only if it was put there. The
  // git settings shut out the user's and the machine's configuration.
  std::vector<std::string> entries{
      "PATH=" + bin_.path().string(),  "HOME=" + root().string(),        "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_CONFIG_NOSYSTEM=1",         "GIT_AUTHOR_NAME=Quorvane Test",  "GIT_AUTHOR_EMAIL=test@quorvane.invalid",
      "GIT_COMMITTER_NAME=Quorvane Test", "GIT_COMMITTER_EMAIL=test@quorvane.invalid", "GIT_TERMINAL_PROMPT=0"};
  entries.push_back(std::string("QUORVANE_CODING_TOOL_ENV=") + kStandinToolEnv);
  for (const char* inherited : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* v = std::getenv(inherited)) entries.push_back(std::string(inherited) + "=" + v);
  // An entry without a value is left out, which lets a test take away a default such as
  // ANTHROPIC_API_KEY.
  for (const auto& [k, v] : env)
    if (v) entries.push_back(k + "=" + *v);
  return entries;
}

// Builds the command from the inside out: program and arguments, then setpriv in front, then the
// wrapper in front of that. Waiting for the child is left to the caller.
pid_t AgentInstall::spawn(const std::string& program, const std::vector<std::string>& args,
                          const fs::path& log) const {
  std::vector<std::string> entries = environment();
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  if (unprivileged && ::geteuid() == 0) {
    // The service user owns its install; the tool directory only needs to be readable.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
      if (::lchown(entry.path().c_str(), kServiceUid, kServiceUid) != 0)
        throw std::runtime_error("cannot hand over the install");
    }
    if (::chown(root().c_str(), kServiceUid, kServiceUid) != 0) throw std::runtime_error("cannot hand over the install");
    fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const std::string id = std::to_string(kServiceUid);
    words.insert(words.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  if (::geteuid() == 0) {
    // A root agent's builds run as an unprivileged user, which must reach the install and the tools.
    for (const fs::path& dir : {root(), bin_.path()})
      fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  }
  // Put in front last, so the wrapper starts before setpriv gives up root. posix_spawn does not
  // search PATH, so its first word must be a path.
  words.insert(words.begin(), wrapper.begin(), wrapper.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_agent_dir) posix_spawn_file_actions_addchdir_np(&actions, agent_dir().c_str());
  // The actions run in this order: the log becomes descriptor 1, then 2 is made a copy of it, so
  // output and errors share one file and one position.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // Taken only after the last insert into words, which can move the strings and leave these
  // pointers dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start the agent");
  return pid;
}

// The build user must exist before the agent builds. Finish an earlier process first, since pid_
// holds one child only.
void AgentInstall::start() {
  ensure_build_user();
  pid_ = spawn((agent_dir() / "portfolio-agent").string(), {}, root() / "agent.log");
}

// Runs a separate agent process to its end and leaves pid_ and agent.log alone, so it can be used
// beside a started agent too.
AgentResult AgentInstall::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  static int runs = 0;
  const fs::path log = root() / ("command-" + std::to_string(++runs) + ".log");
  const pid_t pid = spawn((agent_dir() / "portfolio-agent").string(), args, log);
  AgentResult result;
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  bool killed = false;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A normal exit gives its code; death by a signal gives the negated number, so SIGKILL shows as
  // -9.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.output = read_file(log);
  if (killed) result.output += "\n[killed after the time-out]";
  return result;
}

void AgentInstall::use_claude(const fs::path& program) {
  fs::remove(bin_.path() / "claude");
  fs::create_symlink(program, bin_.path() / "claude");
}

bool AgentInstall::running() {
  if (pid_ <= 0) return false;
  // Zeroed because si_pid still 0 after the call means that the child has not exited. WNOWAIT
  // leaves an exited child in place, so finish() can still collect its status.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  return info.si_pid == 0;
}

bool AgentInstall::wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look, for a condition that came true during the final sleep; a zero time-out thus
  // still checks once.
  return condition();
}

// Searches the whole log on each poll, so text printed before the call counts and a repeat cannot
// be told from the first.
bool AgentInstall::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for([&] { return output().find(text) != std::string::npos; }, timeout);
}

void AgentInstall::signal(int sig) {
  // The guard matters: after finish() pid_ is -1, and kill with -1 signals every process the
  // caller may signal.
  if (pid_ > 0) ::kill(pid_, sig);
}

// Waits for the started agent to exit by itself, or kills it at the time-out. Needs a start before
// it and works once per start.
AgentResult AgentInstall::finish(std::chrono::milliseconds timeout) {
  AgentResult result;
  const auto until = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      result.output = output() + "\n[killed after the time-out]";
      pid_ = -1;
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once reaped, the number may be given to another process, so the destructor and signal() must
  // not use it.
  pid_ = -1;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  result.output = output();
  return result;
}

std::string AgentInstall::output() const {
  try {
    // A log that is not there yet reads as empty, so polling can begin as soon as the agent is
    // spawned.
    return read_file(root() / "agent.log");
  } catch (const std::exception&) {
    return {};
  }
}

Json AgentInstall::state() const { return Json::parse(read_file(state_file())); }

// Meant for polling: a state file that is missing or cannot be parsed counts as not recorded,
// where state() would throw.
bool AgentInstall::recorded(const std::string& list, const std::string& skill) const {
  if (!std::filesystem::exists(state_file())) return false;
  try {
    const Json now = state();  // held: a loop over a member of a temporary would outlive it
    for (const auto& s : now[list])
      if (s == skill) return true;
  } catch (const std::exception&) {
    // Not readable yet: the next poll reads it again.
  }
  return false;
}

}  // namespace quorvane::testing

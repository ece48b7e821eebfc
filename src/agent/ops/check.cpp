/*
 * Examines everything a build depends on and turns each finding into a result line with a verdict,
 * a detail and, where there is one, a remedy. run_checks first does the local checks one after
 * another on the calling thread: settings, files, tools, sandbox and budgets. It then runs a
 * private event loop on which five peer probes race their own time limits side by side. The lines
 * keep a fixed order, because print_checks writes them as they come and derives the exit status
 * from them. The sandbox choice is the one value handed from check to check, so its check has to
 * run before the build network's.
 */
#include "agent/ops/check.hpp"
#include "agent/ops/check_network.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/backend/portfolio_api.hpp"
#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/home/environment.hpp"
#include "agent/home/instance_lock.hpp"
#include "agent/home/skills.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/isolation/sandbox.hpp"
#include "agent/ops/check_build_user.hpp"
#include "agent/ops/check_cli.hpp"
#include "agent/ops/check_github.hpp"
#include "agent/ops/setting_rules.hpp"
#include "agent/pipeline/gate_settings.hpp"
#include "agent/pipeline/publisher.hpp"
#include "agent/spec/spec_generation.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/config/secrets.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/freelancer/base_url.hpp"
#include "quorvane/freelancer/client.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "quorvane/link/ws_url.hpp"
#include "quorvane/process/process.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using Verdict = CheckResult::Verdict;

// The step timeout is shorter than the whole bound, so a peer silent in a single step ends after 5
// s with the probe's own detail. The bound catches the slow sums: three steps of 4 s each keep
// within the step limit, yet the check is cut at 8 s instead of 12.
constexpr auto kPeerTimeout = 5s;   // per network step of one peer check
constexpr auto kPeerBound = 8s;     // a whole peer check, whatever the peer does
constexpr auto kToolTimeout = 5s;   // one tool run

// An ok line carries no fix, while fail demands one from its caller. Lines with a warn or skip
// verdict are built in place with braces.
CheckResult ok(std::string name, std::string detail) { return {std::move(name), Verdict::ok, std::move(detail), {}}; }
CheckResult fail(std::string name, std::string detail, std::string fix) {
  return {std::move(name), Verdict::fail, std::move(detail), std::move(fix)};
}

// As an operator may see it: secrets masked, and a DSN's key too (it lets anyone send to the project).
std::string shown(std::string_view name, const std::string& value) {
  std::string out = config::masked_value(name, value);
  if (text::ascii_lower(name).find("dsn") != std::string::npos) {
    const auto scheme = out.find("://");
    const auto at = out.find('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme)
      out.replace(scheme + 3, at - scheme - 3, config::MASK);
  }
  return out;
}

// Skips leading blanks and newlines, then cuts at the next newline: "\n git 2\nmore" gives "git
// 2". Text of blanks alone gives an empty string. When no newline follows, the count passed to
// substr is huge and substr clamps it to the end of the text.
std::string first_line(const std::string& text) {
  const auto start = text.find_first_not_of(" \n\t");
  if (start == std::string::npos) return {};
  return text.substr(start, text.find('\n', start) - start);
}

// --- settings ---------------------------------------------------------------------------------------

// One line per setting, each named once: an agent variable with where its value comes from, and where a
// value of it stands only in .env, that value too (the library's readers take it, the agent does not).
std::vector<CheckResult> check_settings() {
  std::vector<config::Entry> entries;
  try {
    // If the entries cannot be described, that one failure stands for the whole settings section:
    // the loop below needs them to tell where a value comes from.
    entries = config::describe(config::process_environment(), ".env");
  } catch (const std::exception& e) {
    return {fail("settings", e.what(), "fix or remove the .env file in " + fs::current_path().string())};
  }
  // Returns a pointer into `entries`, valid because the vector is not changed after this point.
  // The key must match exactly, so callers pass it in lower case.
  auto entry_of = [&](std::string_view key) -> const config::Entry* {
    for (const auto& e : entries)
      if (e.key == key) return &e;
    return nullptr;
  };
  // Entries can hold types other than strings; those come out as an empty text here instead of
  // throwing from std::get.
  auto text_of = [](const config::Entry& e) {
    return std::holds_alternative<std::string>(e.value) ? std::get<std::string>(e.value) : std::string();
  };
  std::vector<CheckResult> lines;
  for (const auto& variable : agent_environment()) {
    if (variable.path) continue;  // the files lines show where they lead
    const std::string name(variable.name);
    const std::string fallback(variable.fallback);
    const auto value = environment_value(name);
    // The rule sees the optional itself, so it can judge an unset variable as well as a bad value.
    // A problem replaces the variable's ordinary line, which keeps it to one line per setting.
    if (auto problem = setting_problem(name, value)) {
      lines.push_back(std::move(*problem));
      continue;
    }
    std::string detail;
    if (value) detail = fmt::format("{}={} (environment)", name, shown(name, *value));
    else if (fallback.empty()) detail = fmt::format("{} unset", name);
    else detail = fmt::format("{}={} (default)", name, fallback);
    const std::string key = text::ascii_lower(name);
    const config::Entry* in_dotenv = entry_of(key);
    const bool read_here = key == "anthropic_api_key" || key == "projects_api_url" || key == "agent_api_key" ||
                           key == "sentry_dsn";
    // The warning needs four things at once: nothing in the environment, one of the four names
    // above, an entry for it, and .env as that entry's source. With ANTHROPIC_API_KEY unset but
    // anthropic_api_key in .env, the detail names both. If one condition is missing, the plain ok
    // line is enough. A new variable that the libraries also read from .env has to be added to
    // `read_here` to get this warning.
    if (value || !read_here || !in_dotenv || in_dotenv->source != config::Source::dotenv) {
      lines.push_back(ok("settings", detail));
      continue;
    }
    detail += fmt::format(", {}={} (.env)", key, shown(key, text_of(*in_dotenv)));
    lines.push_back({"settings", Verdict::warn, detail,
                     name + " only in .env, which the agent does not read for it: put it in the environment file"});
  }
  // ws_url is judged by its settings entry, whatever the source, so a value from .env counts here
  // and the line names where it came from. Without an entry there is no line.
  if (const config::Entry* ws_url = entry_of("ws_url"); ws_url && setting_problem("ws_url", text_of(*ws_url)))
    lines.push_back(*setting_problem("ws_url", text_of(*ws_url)));
  else if (ws_url)
    lines.push_back(ok("settings", fmt::format("ws_url={} ({})", shown("ws_url", text_of(*ws_url)),
                                               config::source_name(ws_url->source))));
  return lines;
}

// --- files ------------------------------------------------------------------------------------------

CheckResult check_skills(const Paths& paths) {
  try {
    const auto skills = load_skills(paths.skill_file);
    // A readable file without skills only warns, so it does not fail the whole check; a file that
    // cannot be loaded does, through the catch below.
    if (skills.empty())
      return {"skill.md", Verdict::warn, paths.skill_file.string() + ": 0 skills",
              "add lines such as \"1. Go\" (any line with a full stop gives a skill), then restart"};
    return ok("skill.md", fmt::format("{}: {} skills", paths.skill_file.string(), skills.size()));
  } catch (const std::exception& e) {
    return fail("skill.md", e.what(), "create " + paths.skill_file.string() + " readable by the service user");
  }
}

// A missing state file is normal before the first build and counts as ok. Otherwise the counts
// come from the loaded file, and the lock beside it tells whether an agent is running here now.
// The holder's pid may be unknown even when the lock is held. An exception from loading, from
// reading the fields or from the probe becomes the fail line.
CheckResult check_state(const Paths& paths) {
  try {
    std::error_code ec;
    if (!fs::exists(paths.state_file, ec))
      return ok("state.json", paths.state_file.string() + ": not there yet (written when the first build starts)");
    const BuildState state = load_state(paths.state_file);
    // The field is not a string when no build is in progress; asking for one without the test
    // would throw and turn a good file into a failure.
    const std::string in_progress = state["in_progress"].is_string() ? state["in_progress"].get<std::string>() : "none";
    const LockHolder holder = probe_lock(lock_file_for(paths.state_file));
    return ok("state.json",
              fmt::format("{}: {} completed, {} failed, in progress: {}{}", paths.state_file.string(),
                          state["completed"].size(), state["failed"].size(), in_progress,
                          holder.held ? fmt::format("; an agent runs here (pid {})",
                                                    holder.pid ? std::to_string(*holder.pid) : "unknown")
                                      : ""));
  } catch (const std::exception& e) {
    return fail("state.json", e.what(),
                "repair the file (a JSON object with completed, failed and in_progress) or move it away");
  }
}

// Without creating anything: the directory if it exists, otherwise the one it would be created in.
CheckResult check_projects(const Paths& paths) {
  std::error_code ec;
  const bool exists = fs::is_directory(paths.projects_dir, ec);
  const fs::path probe = exists ? paths.projects_dir : paths.base_dir;
  // Creating an entry in a directory takes both write and search permission, so W_OK alone would
  // not prove that a build can make its project there.
  if (::access(probe.c_str(), W_OK | X_OK) != 0)
    return fail("projects/", probe.string() + " is not writable by this user",
                "chown the agent directory to the service user (chown -R quorvane: " + paths.base_dir.string() + ")");
  return ok("projects/", exists ? paths.projects_dir.string() + " is writable"
                                : paths.projects_dir.string() + " can be created (" + probe.string() + " is writable)");
}

CheckResult check_disk(const Paths& paths) {
  struct statvfs st {};
  if (::statvfs(paths.base_dir.c_str(), &st) != 0)
    return fail("disk", "cannot read free space of " + paths.base_dir.string(), "check the file system");
  // f_bavail counts the blocks an unprivileged user may still take, leaving out the reserve for
  // root, and f_frsize is the unit it is counted in: 262144 blocks of 4096 bytes make exactly 1
  // GiB. The comparison below uses the unrounded figure, so 0.96 GiB is printed as 1.0 and still
  // fails.
  const double free_gib = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / (1024.0 * 1024 * 1024);
  const std::string detail = fmt::format("{:.1f} GiB free in {}", free_gib, paths.base_dir.string());
  if (free_gib < 1.0) return fail("disk", detail, "free at least 1 GiB: builds install dependencies and run tests");
  return ok("disk", detail);
}

// --- tools ------------------------------------------------------------------------------------------

struct ToolRun {
  // Three outcomes share this struct: not found; found but the run threw, with status still -1 and
  // the reason in `error`; and finished, with the exit code and first lines. Test `found` before
  // `status`, since a missing program also has -1.
  bool found = false;
  int status = -1;
  std::string out;
  std::string error;
};

// Runs a short command and does not let the standard exceptions of process::run escape, so one
// broken tool cannot end the remaining checks. Only ProgramNotFound leaves `found` false; its
// empty handler is deliberate and must come before the general one, which would otherwise report a
// missing tool as a failed run.
ToolRun run_tool(const std::vector<std::string>& argv) {
  ToolRun r;
  try {
    process::Options options;
    options.timeout = kToolTimeout;
    options.exit_grace = 500ms;
    options.cwd = "/";  // nothing a tool might write lands in the agent's directory
    const auto result = process::run(argv, options);
    r.found = true;
    r.status = result.exit_code;
    // Some tools print their version on standard error, so that stream stands in when standard
    // output is empty.
    r.out = first_line(result.out.empty() ? result.err : result.out);
    r.error = first_line(result.err);
  } catch (const process::ProgramNotFound&) {
  } catch (const std::exception& e) {
    r.found = true;
    r.error = e.what();
  }
  return r;
}

CheckResult check_claude() {
  const ToolRun r = run_tool({"claude", "--version"});
  if (!r.found) return fail("claude", "not found on PATH", "install the coding tool and make sure PATH holds it");
  if (r.status != 0) return fail("claude", "claude --version failed: " + r.error, "reinstall the coding tool");
  return ok("claude", r.out);
}

// The identity git commits with: the environment's, else the configuration's.
CheckResult check_git() {
  const ToolRun version = run_tool({"git", "--version"});
  if (!version.found) return fail("git", "not found on PATH", "apt-get install git");
  std::string missing;
  std::string shown;
  // Each half is looked up by itself: the variable first, git's configuration only when that is
  // empty. A name from the environment and an address from the configuration therefore combine
  // into "Name <address>", and when both are absent the message reads "user.name and user.email".
  // run_tool works in "/", so the configuration of a repository in the agent's directory plays no
  // part.
  for (const auto& [key, variable] : {std::pair{"user.name", "GIT_AUTHOR_NAME"}, std::pair{"user.email", "GIT_AUTHOR_EMAIL"}}) {
    std::string value = environment_value(variable).value_or("");
    if (value.empty()) {
      const ToolRun r = run_tool({"git", "config", "--get", key});
      if (r.status == 0) value = r.out;
    }
    if (value.empty()) missing += (missing.empty() ? "" : " and ") + std::string(key);
    else shown += (shown.empty() ? "" : " ") + (std::string(key) == "user.email" ? "<" + value + ">" : value);
  }
  if (!missing.empty())
    return fail("git", missing + " not set: every publication would fail",
                "as the service user: git config --global user.name \"...\" && git config --global user.email \"...\"");
  return ok("git", version.out + ", identity " + shown);
}

// The sandbox a build would run in, chosen and probed as the service does it.
CheckResult check_sandbox(const Paths& paths, SandboxChoice* seen) {
  // The choice is copied to `seen` before any verdict returns, because run_checks passes it to the
  // network check even when this line fails. The order of the tests matters: off as root is a
  // failure, off as another user a warning, and `usable` is consulted only when a sandbox was
  // chosen.
  const AgentPlaces places = agent_places(paths.base_dir, paths.projects_dir, paths.state_file);
  const CodingToolSetup setup = plan_coding_tool(places.hidden, places.run_root, config::get_settings().build_sandbox);
  const SandboxChoice& choice = setup.sandbox;
  *seen = choice;
  // The coding CLI itself refuses to skip its permission prompts as root outside a sandbox.
  if (choice.mode == SandboxMode::off && ::geteuid() == 0)
    return fail("sandbox", "off (" + choice.reason + ") and the agent runs as root: the coding CLI refuses every run",
                "run the agent as its own user (see the operator guide), or unset BUILD_SANDBOX to use the sandbox");
  if (choice.mode == SandboxMode::off)
    return {"sandbox", Verdict::warn, "off (" + choice.reason + "): the coding tool sees what the service user sees",
            "unset BUILD_SANDBOX (the sandbox is then required) unless running builds unsandboxed is on purpose"};
  if (!choice.usable) return fail("sandbox", "bwrap cannot start: " + choice.reason, sandbox_remedy(choice.reason));
  return ok("sandbox", "bwrap (" + choice.reason + ")");
}

// The test gate, its repair rounds and the budgets in effect, with today's spend against the daily one.
CheckResult check_gate(const Paths& paths) {
  // Only the first setting error is shown; the others surface once it is corrected and the check
  // is run again.
  const GateSettings gate = gate_settings();
  if (!gate.errors.empty())
    return fail("gate", gate.errors.front(), "fix the value in the environment or .env (see quorvane-settings)");
  // Written as "not above 0" so that a NaN is refused along with zero and negatives; "<= 0" would
  // let it through. The printed amount is floored at zero: -5 and NaN both appear as 0. An unset
  // budget skips the test.
  if (gate.build_budget_usd && !(*gate.build_budget_usd > 0))
    return fail("gate", "per-run budget is " + dollars(std::max(0.0, *gate.build_budget_usd)) +
                            " (build_budget_usd): no coding run starts",
                "set build_budget_usd above 0, or leave it unset for no per-run cap");
  std::string detail = gate.describe();
  // The day is the UTC day, so the sum starts anew at midnight UTC, not local midnight. It is
  // shown for information: a budget already used up does not change the verdict.
  if (gate.daily_budget_usd)
    detail += ", spent today " + dollars(spent_on(ledger_file_for(paths.state_file), utc_day(utc_now())));
  return ok("gate", detail);
}

// --- peers ------------------------------------------------------------------------------------------

// A client's probe as a line of the check.
CheckResult from_probe(std::string name, const http::Probe& probe) {
  // The fail case leaves the switch for the shared return below, which also takes any value
  // outside the enumeration, so an unknown verdict counts as a failure and not as a pass. A fix is
  // carried over only for failures.
  switch (probe.verdict) {
    case http::Probe::Verdict::ok: return ok(std::move(name), probe.detail);
    case http::Probe::Verdict::skip: return {std::move(name), Verdict::skip, probe.detail, {}};
    case http::Probe::Verdict::fail: break;
  }
  return fail(std::move(name), probe.detail, probe.fix);
}

net::awaitable<CheckResult> check_backend() {
  // The client lives in the coroutine's frame, so it outlasts the awaited probe.
  PortfolioAPI api;
  co_return from_probe("projects backend", co_await api.probe(kPeerTimeout));
}

net::awaitable<CheckResult> check_model() {
  co_return from_probe("Messages API", co_await anthropic::probe(anthropic::base_url_from_env(),
                                                                 environment_value("ANTHROPIC_API_KEY").value_or(""),
                                                                 MODEL, kPeerTimeout));
}

// The link as the service would open it, closed at once: no status, no log line is sent.
net::awaitable<CheckResult> check_link() {
  link::AgentWSClient client(COMPONENT);  // never started
  co_return from_probe("agent link", co_await client.probe(kPeerTimeout));
}

net::awaitable<CheckResult> check_sentry() {
  co_return from_probe("telemetry", co_await telemetry::probe(config::get_settings().sentry_dsn, kPeerTimeout));
}

net::awaitable<CheckResult> check_marketplace() {
  const std::string token = environment_value("FREELANCER_API_TOKEN").value_or("");
  std::string root;
  // The API root is worked out only when a token is set; without one there is nothing to
  // authenticate, and the probe is left to decide the verdict from what it is given.
  if (!token.empty()) root = freelancer::freelancer_api_root();
  co_return from_probe("marketplace", co_await freelancer::probe(root, token, kPeerTimeout));
}

// A peer check raced against its bound, so that no peer can hold the whole check.
net::awaitable<CheckResult> bounded(std::string name, net::awaitable<CheckResult> check) {
  // The awaitable handed in is lazy: its work starts at the co_await below, just after the timer
  // is armed. The operator || takes the first side to succeed, then cancels the other and waits
  // for it to finish, so no probe is left running on the loop. Index 0 is the check's own line,
  // index 1 the timer.
  net::steady_timer timer(co_await net::this_coro::executor, kPeerBound);
  auto result = co_await (std::move(check) || timer.async_wait(net::use_awaitable));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return fail(std::move(name), fmt::format("no answer within {} s", kPeerBound.count()), "check the address and the network");
}

// The operator && starts all five on the same loop, so their waits overlap: five silent peers cost
// about 8 s, not 40. The results follow the order of the expression, not the order of finishing,
// so a new peer must be added at the same place in the expression, the binding and the returned
// list.
net::awaitable<std::vector<CheckResult>> check_peers() {
  auto [backend, model, link_result, sentry, marketplace] =
      co_await (bounded("projects backend", check_backend()) && bounded("Messages API", check_model()) &&
                bounded("agent link", check_link()) && bounded("telemetry", check_sentry()) &&
                bounded("marketplace", check_marketplace()));
  co_return std::vector<CheckResult>{backend, model, link_result, sentry, marketplace};
}

}  // namespace

// These words appear in the JSON as well as in the text, so a program reading the output compares
// with "FAIL" in capitals and the other three in lower case. The return after the switch covers a
// value outside the enumeration.
std::string_view verdict_name(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "ok";
    case Verdict::warn: return "warn";
    case Verdict::skip: return "skip";
    case Verdict::fail: return "FAIL";
  }
  return "FAIL";
}

// Collects the lines in the order they are printed; a braced list evaluates its calls from left to
// right, so the order written is also the order run. Blocks until the last peer has answered or
// been cut off, and needs no running event loop of the caller's. An exception a check does not
// handle itself reaches the caller.
std::vector<CheckResult> run_checks(const Paths& paths) {
  std::vector<CheckResult> results = check_settings();
  SandboxChoice sandbox;
  results.insert(results.end(), {check_skills(paths), check_state(paths), check_projects(paths), check_disk(paths),
                                 check_claude()});
  add_coding_cli_checks(paths, results);  // the version's range and a short contract run, after "claude"
  const auto gh = check_github(GITHUB_ORG);  // check_github.cpp
  results.insert(results.end(), gh.begin(), gh.end());
  // check_sandbox fills `sandbox` here, which is why check_build_network waits for the next
  // statement: run earlier, it would see a default choice.
  results.insert(results.end(), {check_git(), check_sandbox(paths, &sandbox)});
  results.insert(results.end(), {check_build_network(sandbox), check_gate(paths)});
  if (auto user = check_build_user(::geteuid() == 0, config::get_settings().build_sandbox)) results.push_back(*user);
  // The peers are asked together, each raced against its bound, so they add at most that bound.
  net::io_context io;
  std::vector<CheckResult> peers;
  std::exception_ptr error;
  // The handler writes to locals by reference, which holds because io.run() returns only after the
  // coroutine and this handler are done.
  net::co_spawn(io, check_peers(), [&](std::exception_ptr e, std::vector<CheckResult> r) {
    error = e;
    peers = std::move(r);
  });
  io.run();
  // Rethrown before the peers' lines are added: after an exception `peers` is empty, and the
  // report would otherwise look complete without them.
  if (error) std::rethrow_exception(error);
  results.insert(results.end(), peers.begin(), peers.end());
  return results;
}

// Only a fail verdict spoils the result: warnings and skipped checks still give "passed" and exit
// status 0, and so does an empty list. Both output forms use the same flag, so text, JSON and
// status agree.
int print_checks(const std::vector<CheckResult>& results, bool json, std::ostream& out) {
  const bool passed =
      std::none_of(results.begin(), results.end(), [](const CheckResult& r) { return r.verdict == Verdict::fail; });
  if (json) {
    Json list = Json::array();
    for (const auto& r : results) {
      Json item{{"name", r.name}, {"verdict", verdict_name(r.verdict)}, {"detail", r.detail}};
      // The key is present in each item, null when there is no fix, so readers need not test for
      // it.
      item["fix"] = r.fix.empty() ? Json(nullptr) : Json(r.fix);
      list.push_back(std::move(item));
    }
    out << json::dump_indented(Json{{"passed", passed}, {"checks", list}}) << "\n";
  } else {
    for (const auto& r : results) {
      // Verdicts are padded to four columns, the length of the longest; with the two spaces after
      // them the name starts at column six, where the arrow of the fix line also begins.
      out << fmt::format("{:<4}  {}: {}\n", verdict_name(r.verdict), r.name, r.detail);
      if (!r.fix.empty()) out << fmt::format("      -> {}\n", r.fix);
    }
    out << (passed ? "Ready to build.\n" : "Not ready: fix the FAIL lines above, then run --check again.\n");
  }
  return passed ? 0 : 1;
}

}  // namespace quorvane::agent

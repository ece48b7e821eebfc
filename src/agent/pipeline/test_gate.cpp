/*
 * Builds a project with claude and decides whether it may be published by running the project's
 * own tests. Detection looks through a single directory descriptor for marker files and picks one
 * command; the runner turns time-outs, missing programs and exit codes into a TestRun instead of
 * throwing process errors. build_and_test loops on that result, alternating repair and test runs
 * until the tests pass, cannot run or the rounds are used up, and the gate setting then decides.
 * The build and the repairs share one set of run options, whose ledger stage changes in between.
 * An unavailable model API leaves as an exception, not as a verdict.
 */
#include "agent/pipeline/test_gate.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "agent/home/paths.hpp"
#include "agent/pipeline/build_report.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/child_step.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/isolation/tree_walk.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

// What a test run may keep of its output: the gate uses only the tail.
constexpr std::size_t kTestCaptureLimit = std::size_t{256} << 10;

log::Logger& logger() { return log::get(COMPONENT); }

// The gate reads what a build left: only plain files directly below the project, by descriptor, never
// through a link, never a special file (a FIFO or /proc/kmsg would block), at most this much.
constexpr std::size_t kGateReadLimit = std::size_t{1} << 20;

// The project's directory, opened once for the gate's reads.
class ProjectDir {
 public:
  // O_PATH gives a base for lookups without opening the directory for reading. With O_NOFOLLOW a
  // link as the last path component makes the open fail; the methods below then answer as if the
  // directory were empty.
  explicit ProjectDir(const fs::path& dir) : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  std::optional<std::string> read(std::string_view name) const {
    if (!fd_.valid()) return std::nullopt;
    return read_plain_file(fd_.get(), name, kGateReadLimit);
  }
  // Whether `relative` is there, as whatever it is (a link is not followed).
  bool has(std::string_view relative) const {
    if (!fd_.valid()) return false;
    const std::string path(relative);
    // Splits off the last name so that the parent is opened beneath the project and the name
    // itself is only examined: "vendor/bin/phpunit" gives parent "vendor/bin" and name "phpunit".
    // "go.mod" has no slash, so the parent is a duplicate of fd_, which UniqueFd can close while
    // fd_ stays open. A dangling link counts as present.
    const std::size_t slash = path.rfind('/');
    const UniqueFd parent(slash == std::string::npos ? ::dup(fd_.get())
                                                     : open_beneath(fd_.get(), path.substr(0, slash), O_PATH | O_DIRECTORY));
    struct stat st {};
    return parent.valid() &&
           ::fstatat(parent.get(), path.substr(slash == std::string::npos ? 0 : slash + 1).c_str(), &st,
                     AT_SYMLINK_NOFOLLOW) == 0;
  }
  // The names in the directory `relative`, reached through no link.
  std::vector<std::string> list(std::string_view relative) const {
    std::vector<std::string> names;
    if (!fd_.valid()) return names;
    // Needs O_RDONLY, because entries cannot be read through an O_PATH descriptor.
    const int listing = open_beneath(fd_.get(), relative, O_RDONLY | O_DIRECTORY);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
      // fdopendir takes over the descriptor only on success, when closedir closes it; after a
      // failure it must be closed here.
      if (listing >= 0) ::close(listing);
      return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
      // Bounds memory and time on a huge directory. "." and ".." count towards the limit, and
      // names beyond it are not seen.
      if (names.size() >= 10000) break;
      names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
  }

 private:
  UniqueFd fd_;
};

// scripts.test of package.json, unless it is missing or the placeholder `npm init` writes.
bool has_npm_tests(const ProjectDir& dir) {
  const auto text = dir.read("package.json");
  if (!text) return false;
  try {
    const Json j = json::parse(*text);
    const auto scripts = j.find("scripts");
    if (scripts == j.end() || !scripts->is_object()) return false;
    const auto test = scripts->find("test");
    if (test == scripts->end() || !test->is_string()) return false;
    const std::string command = text::trim(test->get<std::string>());
    // The placeholder prints "Error: no test specified" and exits with 1. Taken for a real test,
    // it would fail the gate for a project that has no tests.
    return !command.empty() && command.find("no test specified") == std::string::npos;
  } catch (const std::exception&) {
    // An unparsable package.json counts as having no tests, so detection goes on to the next
    // rules.
    return false;
  }
}

bool has_python_tests_dir(const ProjectDir& dir) {
  // Looks one level deep and at names alone: tests/test_a.py counts, tests/unit/test_a.py does
  // not.
  for (const auto& name : dir.list("tests"))
    if (fs::path(name).extension() == ".py") return true;
  return false;
}

bool composer_names_phpunit(const ProjectDir& dir) {
  const auto text = dir.read("composer.json");
  // A text search, not a parse: it finds the package under whichever key it is listed, and also a
  // mere mention in a script.
  return text && text->find("phpunit") != std::string::npos;
}

// A rule line "test:" or "test other:" (not a "test := ..." assignment).
bool makefile_has_test_target(const ProjectDir& dir) {
  for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
    // Checked apart from the read, so that a missing file moves on to the next name while one that
    // is present but unreadable ends the search.
    if (!dir.has(name)) continue;
    const auto text = dir.read(name);
    if (!text) return false;  // make reads the first of these names only
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      // The fifth character must end the word, which rules out "tests:" and "test-unit:". The
      // length check comes before line[4] is read.
      if (line.rfind("test", 0) != 0 || line.size() < 5 || (line[4] != ':' && line[4] != ' ' && line[4] != '\t'))
        continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos || (colon + 1 < line.size() && line[colon + 1] == '=')) continue;
      // An equals sign before the colon marks an assignment, as in "test = a:b". One after it is
      // harmless: "test: CFLAGS=-g" is still a rule.
      if (line.find('=') != std::string::npos && line.find('=') < colon) continue;
      return true;
    }
    return false;
  }
  return false;
}

// The last line of `text` with something on it, cut to 200 characters.
std::string last_line(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!text::trim(l).empty()) line = text::trim(l);
  return text::first_chars(line, 200);
}

// Round 0 is the run before any repair and gets no label; round 2 of 3 gives " (round 2 of 3)".
std::string round_label(int round, int rounds) {
  return round == 0 ? std::string() : fmt::format(" (round {} of {})", round, rounds);
}

std::string posted_line(const TestRun& run, int round, int rounds) {
  return fmt::format("Tests {}{}: {}", run.verdict == TestRun::Verdict::passed ? "passed" : "failed",
                     round_label(round, rounds), run.summary);
}

}  // namespace

// For logs and messages: arguments are not quoted, so the text is no substitute for argv when
// running the command.
std::string TestCommand::shown() const {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::optional<TestCommand> detect_test_command(const fs::path& project_dir) {
  const ProjectDir dir(project_dir);
  if (has_npm_tests(dir)) return TestCommand{{"npm", "test"}, "package.json scripts.test"};
  // The marker's presence is enough, so a pyproject.toml in a project without tests selects pytest
  // too. run_project_tests then recognises the empty collection and reports no_tests.
  for (const char* marker : {"pytest.ini", "conftest.py", "pyproject.toml"})
    if (dir.has(marker)) return TestCommand{{"python3", "-m", "pytest", "-q"}, marker};
  if (has_python_tests_dir(dir)) return TestCommand{{"python3", "-m", "pytest", "-q"}, "tests/"};
  if (dir.has("go.mod")) return TestCommand{{"go", "test", "./..."}, "go.mod"};
  if (dir.has("Cargo.toml")) return TestCommand{{"cargo", "test"}, "Cargo.toml"};
  // This rule does not fall through to make: without the vendored copy it settles for a plain
  // `phpunit`, and if that is not installed the run comes back with runnable false.
  if (composer_names_phpunit(dir)) {
    // Relative: it runs from the project's directory.
    if (dir.has("vendor/bin/phpunit")) return TestCommand{{"vendor/bin/phpunit"}, "composer.json"};
    return TestCommand{{"phpunit"}, "composer.json"};
  }
  if (makefile_has_test_target(dir)) return TestCommand{{"make", "test"}, "Makefile test target"};
  return std::nullopt;
}

TestRun run_project_tests(const CodingToolSetup& tool, const fs::path& dir, const TestCommand& command,
                          process::Duration timeout) {
  // Starts out as failed and runnable. The paths below rely on this: a time-out sets neither
  // field, so it counts as a failure that a repair round may fix.
  TestRun run;
  const auto started = std::chrono::steady_clock::now();
  // Has to be called on each way out, or the duration stays 0 in the ledger. The steady clock is
  // not affected by changes to the system time.
  const auto finish = [&] {
    run.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  process::Result result;
  try {
    result = run_sandboxed(tool, dir, command.argv, child_timeout(timeout), kTestCaptureLimit);
  } catch (const process::TimeoutError&) {
    finish();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    // Whole minutes are shown as such: 600 seconds reads "10 minutes", 90 reads "90 seconds".
    run.summary = secs % 60 == 0 ? fmt::format("{} timed out after {} minutes", command.shown(), secs / 60)
                                 : fmt::format("{} timed out after {} seconds", command.shown(), secs);
    run.output = run.summary;
    return run;
  } catch (const process::ProgramNotFound&) {
    finish();
    // Tells build_and_test not to spend repair rounds: changing the project does not install a
    // program.
    run.runnable = false;
    run.summary = fmt::format("{} cannot run: {} is not installed", command.shown(), command.argv.front());
    run.output = run.summary;
    return run;
  } catch (const process::Error& e) {  // SandboxError among them
    finish();
    run.runnable = false;
    run.summary = fmt::format("{} cannot run: {}", command.shown(), e.what());
    run.output = run.summary;
    return run;
  }
  finish();
  std::string output = result.out;
  if (!result.err.empty()) {
    // Standard error follows standard output, whatever order they were written in. The cut to 2000
    // characters therefore favours errors: 500 characters of output and 3000 of errors keep the
    // last 2000 of the errors.
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += result.err;
  }
  run.output = text::last_chars(output, 2000);
  // pytest's status for "no tests collected": the project has no tests after all.
  if (result.exit_code == 5 && command.argv.size() > 2 && command.argv[2] == "pytest") {
    run.verdict = TestRun::Verdict::no_tests;
    run.summary = command.shown() + " collected no tests";
    return run;
  }
  if (result.exit_code == 0) {
    run.verdict = TestRun::Verdict::passed;
    run.summary = command.shown();
    return run;
  }
  // The verdict is still the initial failed. A summary reads like "npm test (exit 1): " followed
  // by the last non-blank line.
  run.summary = fmt::format("{} (exit {})", command.shown(), result.exit_code);
  // Test runners report on standard output; make and the like add their own words on standard error.
  if (const auto line = last_line(result.out.empty() ? result.err : result.out); !line.empty()) run.summary += ": " + line;
  return run;
}

// Carries both the symptom and the original intent. The ban on weakening tests matters because
// passing them is what opens the gate.
std::string repair_request(const std::string& build_prompt, const TestCommand& command, const TestRun& failed) {
  return fmt::format(
      "The project in the current directory was built for the request below, but its tests fail.\n\n"
      "Test command: {}\n"
      "The end of its output:\n{}\n\n"
      "Make these tests pass by fixing the project. Do not delete, skip or weaken any test, and do not change "
      "what the tests check.\n\n"
      "The original request:\n{}",
      command.shown(), failed.output, build_prompt);
}

// The arguments taken by value live in the coroutine's frame across its suspensions; `report` is a
// reference and must outlive the coroutine.
net::awaitable<GateVerdict> build_and_test(BuildReport& report, fs::path project_dir, Json spec, fs::path state_file,
                                           GateSettings settings, CodingToolSetup tool) {
  // The last path component names the project in the ledger and logs; a path ending in a slash
  // would give an empty name.
  const std::string project = project_dir.filename().string();
  const std::string build_prompt = spec["build_prompt"].get<std::string>();
  ClaudeRunOptions options;
  options.max_budget_usd = settings.build_budget_usd;
  options.tool = tool;
  options.ledger = RunLedger{state_file, report.skill(), project, CostStage::build};
  // Test runs use no model, hence the empty usage; the claude runs get their ledger entry data
  // through options.ledger. Anything but a pass is booked as failed, no_tests included.
  const auto count_test = [&](const TestRun& run) {
    record_cost(state_file, report.skill(), project, CostStage::test, ModelUsage{}, run.duration_ms,
                run.verdict == TestRun::Verdict::passed ? RunEnd::ok : RunEnd::failed);
  };

  ClaudeRun build = run_claude(project_dir, full_build_prompt(build_prompt), options);
  // Thrown rather than returned, so an outage is not mistaken for a project that failed to build.
  if (build.api_unavailable) throw CodingApiUnavailable(build.reason);
  if (!build.success || settings.gate == PublishGate::off) co_return GateVerdict{build.success, std::move(build.log)};

  const auto command = detect_test_command(project_dir);
  if (!command) {
    logger().info("No tests found in {}: publishing it as built", project);
    co_return GateVerdict{true, std::move(build.log)};
  }
  logger().info("Running the project's tests ({}): {}", command->rule, command->shown());
  TestRun test = run_project_tests(tool, project_dir, *command);
  // Counted before the verdict is examined, so a run that collected no tests is in the ledger too.
  count_test(test);
  if (test.verdict == TestRun::Verdict::no_tests) {
    logger().info("No tests found in {} ({}): publishing it as built", project, test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  co_await report.line(posted_line(test, 0, settings.repair_rounds));

  // Must come before the loop, or the repair runs would be booked as builds.
  options.ledger.stage = CostStage::repair;
  int round = 0;
  // A repair that leaves pytest nothing to collect yields no_tests, which is not a pass, so the
  // loop goes on. With repair_rounds at 0 the first result stands.
  while (test.verdict != TestRun::Verdict::passed && test.runnable && round < settings.repair_rounds) {
    ++round;
    logger().warning("Tests failed: {}; repair round {} of {}", test.summary, round, settings.repair_rounds);
    ClaudeRun repair = run_claude(project_dir, full_build_prompt(repair_request(build_prompt, *command, test)), options);
    if (repair.api_unavailable) throw CodingApiUnavailable(repair.reason);
    // Ends the gate without another test run, and without publishing even under `warn`. Other
    // unsuccessful repairs are not singled out: the next test run judges what they left.
    if (repair.budget_stopped) co_return GateVerdict{false, std::move(repair.log)};
    // Reuses the command found after the build, so a repair cannot change which command judges the
    // project by adding or removing marker files.
    test = run_project_tests(tool, project_dir, *command);
    count_test(test);
    co_await report.line(posted_line(test, round, settings.repair_rounds));
  }
  if (test.verdict == TestRun::Verdict::passed) {
    logger().info("Tests passed{}: {}", round_label(round, settings.repair_rounds), test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  // Also applies when the tests could not run at all, since that result is not a pass either.
  if (settings.gate == PublishGate::warn) {
    logger().warning("Publishing {} although its tests fail (publish_gate=warn): {}", project, test.summary);
    co_return GateVerdict{true, std::move(build.log)};
  }
  // `round` counts the repairs done: 1 gives "1 repair round", 2 gives "2 repair rounds", and 0
  // appears when the command could not run or no rounds are allowed.
  std::string failure = fmt::format("Tests failed after {} repair round{}: {}\n{}", round, round == 1 ? "" : "s",
                                    test.summary, test.output);
  logger().error("Not publishing {}: its tests fail (publish_gate=tests)", project);
  co_return GateVerdict{false, std::move(failure)};
}

}  // namespace quorvane::agent

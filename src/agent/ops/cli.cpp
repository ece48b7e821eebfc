/*
 * Turns the command line into one Command and carries out the kinds that run once and exit.
 * Parsing comes first and throws UsageError for an argument it cannot place. run_command then
 * answers help and version at once, resolves the agent's paths for the others, and hands those to
 * the status, retry and check functions, whose result becomes the exit status. The service itself
 * is not started here: the run kind only gets status 2. The help text takes its variables and
 * settings from the agent's own lists, so a new entry there shows up without an edit here.
 */
#include "agent/ops/cli.hpp"

#include <iostream>

#include <fmt/format.h>

#include "agent/home/environment.hpp"
#include "agent/loop/service.hpp"
#include "agent/ops/check.hpp"
#include "agent/ops/retry.hpp"
#include "agent/ops/status.hpp"

#include "quorvane/version/version.hpp"

#ifndef QUORVANE_AGENT_BUILD_TYPE
#error "the build names its type in QUORVANE_AGENT_BUILD_TYPE"
#endif

namespace quorvane::agent {

// No arguments give a default Command. Otherwise the first argument picks the kind and the rest
// must fit it exactly; a leftover is an error, so a mistyped option is not silently ignored.
Command parse_command_line(const std::vector<std::string>& args) {
  Command command;
  if (args.empty()) return command;
  const std::string& first = args[0];
  // Index of the first argument not yet used. For `--status blue --json` it goes from 1 to 2 after
  // the name and to 3 after --json, which equals the size, so nothing is left over.
  std::size_t rest = 1;
  if (first == "--help" || first == "-h") {
    command.kind = Command::Kind::help;
  } else if (first == "--version") {
    command.kind = Command::Kind::version;
  } else if (first == "--status") {
    command.kind = Command::Kind::status;
    // --status NAME [SKILL]: the fleet instance NAME's view, or one skill's attempts on its list; NAME
    // "." is the environment as it is.
    if (rest < args.size() && !args[rest].starts_with("-")) command.instance = args[rest++];
    // Without a NAME the index has not moved, so this looks at the same hyphened argument again
    // and takes nothing: a skill can only follow a name.
    if (rest < args.size() && !args[rest].starts_with("-")) command.skills.push_back(args[rest++]);
  } else if (first == "--check") {
    command.kind = Command::Kind::check;
  } else if (first == "--retry-failed") {
    command.kind = Command::Kind::retry_failed;
  } else if (first == "--retry" || first == "--withdraw" || first == "--release") {
    command.kind = first == "--retry"      ? Command::Kind::retry
                   : first == "--withdraw" ? Command::Kind::withdraw
                                           : Command::Kind::release;
    // Every following argument is a skill; "--" lets a skill start with a hyphen.
    for (std::size_t i = 1; i < args.size(); ++i) {
      // What follows is taken as it stands, further hyphens included: `--retry a -- --b` names the
      // skills "a" and "--b".
      if (args[i] == "--") {
        command.skills.insert(command.skills.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      // Catches an option put among the skills, such as --json, which would otherwise be looked up
      // as a skill. A single hyphen passes, so "-x" is taken as a skill.
      if (args[i].starts_with("--")) throw UsageError(first + " takes skills only, not " + args[i]);
      command.skills.push_back(args[i]);
    }
    // A lone `--retry --` ends here too, since the separator adds no skill by itself.
    if (command.skills.empty()) throw UsageError(first + " needs at least one skill, as written in skill.md");
    return command;
  } else {
    throw UsageError("unknown argument: " + first);
  }
  // --json counts only after any name and skill, and only for these two kinds. With another kind
  // it is left unused and ends in the error below.
  if (rest < args.size() && args[rest] == "--json" &&
      (command.kind == Command::Kind::status || command.kind == Command::Kind::check)) {
    command.json = true;
    ++rest;
  }
  if (rest < args.size()) throw UsageError("unexpected argument after " + first + ": " + args[rest]);
  return command;
}

// One line per variable of the agent's environment list, meanings in one column.
std::string environment_lines() {
  std::string lines;
  for (const auto& variable : agent_environment()) {
    const std::string name(variable.name);
    // Pads names to 21 characters: NOTIFY_SOCKET has 13 and gets 8 spaces, which is how the
    // hand-written lines in help_text are spaced. A name over 20 characters gets two spaces and
    // pushes its meaning to the right.
    lines += fmt::format("  {}{}{}\n", name, name.size() <= 20 ? std::string(21 - name.size(), ' ') : "  ",
                         variable.meaning);
  }
  return lines;
}

// One line per setting of the agent's settings list, meanings in one column.
std::string settings_lines() {
  std::string lines;
  for (const auto& setting : agent_settings()) {
    const std::string name(setting.name);
    // The same widths as in environment_lines, so that both lists share one column in the help
    // text; change them together.
    lines += fmt::format("  {}{}{}\n", name, name.size() <= 20 ? std::string(21 - name.size(), ' ') : "  ",
                         setting.meaning);
  }
  return lines;
}

// Any program name but "portfolio-agent" gets the fleet wording. The text is a format string, so a
// literal brace in it would have to be doubled. The optional and generated parts carry their own
// line ends, which is why the text goes on directly after their placeholders; a line break added
// there would leave a blank line.
std::string help_text(std::string_view program) {
  // Either path may be empty, and the help then prints words for the default place instead of a
  // path.
  const std::string state_dir = built_state_dir();
  const std::string skill_file = built_skill_file();
  const bool fleet = program != "portfolio-agent";
  const std::string what =
      fleet ? "One instance of a fleet of portfolio agents: the agent below, taking its skills from a list\n"
              "shared through PostgreSQL (SKILL_QUEUE=postgres, DATABASE_URL, INSTANCE_ID; the table\n"
              "skill_queue comes from `quorvane-db create-tables`). portfolio-agent becomes this program\n"
              "when SKILL_QUEUE=postgres; the template unit portfolio-agent@.service runs it per instance.\n\n"
            : "";
  const std::string status_name =
      fleet ? "  --status NAME [--json]\n"
              "                       the same for the fleet instance NAME (portfolio-agent@NAME) as\n"
              "                       its unit configures it (its environment files: run as root)\n"
            : "";
  return fmt::format(R"(Usage: {program} [OPTION]

{what}Builds one portfolio project per skill listed in skill.md: asks the Messages API for a project
spec, has the coding tool (claude) build it in projects/, publishes it to GitHub (git, gh),
records it with the projects backend, and applies the modification instructions the backend
queues. Progress is kept in state.json. With no option it runs as a service until SIGTERM or
SIGINT; only one agent runs per directory.

Options (each runs once and exits):
  --check [--json]     pre-flight: settings, files, tools and peers, one line per check;
                       changes nothing
  --status [--json]    skills and their state (with SKILL_QUEUE=postgres: the shared list's),
                       the next skill, left-over project directories, whether an agent is
                       running here, and what the builds cost (today, UTC, and all time);
                       read-only
{status_name}  --retry SKILL...     move the named skills from failed (or completed) back to pending;
                       refused while an agent runs here (stop the service first)
  --retry-failed       move every failed skill back to pending; same rule
With a shared skill list (SKILL_QUEUE=postgres, portfolio-agent-fleet), on the list itself:
  --status NAME SKILL  that skill's state and the history of its attempts that ended early
                       (NAME: the instance whose unit names the list; . where the
                       environment already does)
  --retry SKILL...     failed, orphaned or withdrawn back to pending, attempts unspent
  --withdraw SKILL...  never claimed again (a holder stops; a publication finishes first)
  --release SKILL...   a stuck lease given back now
  --version            the agent's, the shared library's and the build's versions
  --help, -h           this text

Files:
  skill.md             the skill list: each line with a full stop gives the text after its
                       first full stop as a skill; read at start only.
                       QUORVANE_SKILL_FILE, else {skill_file}
  state.json           completed, failed and in-progress skills
  state.json.lock      held by the running agent (holds its process id)
  ledger.jsonl         one line per model call, build, repair round and test run, with its cost
  projects/            working directories of builds and instructions
                       (these three in the agent directory: QUORVANE_STATE_DIR, else
                       {state_dir})

Environment (read directly; a .env file does not set these):
{environment}  NOTIFY_SOCKET        set by systemd (Type=notify): readiness, status and watchdog
  PATH                 where claude, gh and git are found

Settings (environment in any letter case, then .env in the working directory, then default;
quorvane-settings shows each and where it comes from):
{settings}
Exit status:
  0  the service stopped on a signal, or ANTHROPIC_API_KEY is unset; a command succeeded
     (--check: everything a build needs passed)
  1  start-up failed, another agent runs here, or a command failed
     (--check: something a build needs failed; --retry: refused or nothing matched)
  2  wrong command line
)",
                     fmt::arg("program", program), fmt::arg("what", what), fmt::arg("status_name", status_name),
                     fmt::arg("environment", environment_lines()), fmt::arg("settings", settings_lines()),
                     fmt::arg("state_dir", state_dir.empty() ? std::string("the program's directory") : state_dir),
                     fmt::arg("skill_file", skill_file.empty() ? std::string("skill.md in the agent directory's parent") : skill_file));
}

// The program and the shared library print the same version constant. The last line adds the build
// type given by the build and the compiler's own version string, __VERSION__.
std::string version_text(std::string_view program) {
  return fmt::format("{} {}\nquorvane-shared {}\nbuild: {}, {}\n", program, quorvane::version, quorvane::version,
                     QUORVANE_AGENT_BUILD_TYPE, __VERSION__);
}

// Expects a Command from parse_command_line and returns the process's exit status. Results go to
// stdout and refusals to stderr, so output asked for with --json is not mixed with error text.
int run_command(const Command& command, std::string_view program) {
  if (command.kind == Command::Kind::help) {
    std::cout << help_text(program);
    return 0;
  }
  if (command.kind == Command::Kind::version) {
    std::cout << version_text(program);
    return 0;
  }
  // Resolved only after help and version have been answered, so those two work even where the
  // environment gives no valid paths. Declared outside the try block because the switch below uses
  // it.
  Paths paths;
  try {
    paths = Paths::from_environment();
  } catch (const std::exception& e) {
    std::cerr << "portfolio-agent: " << e.what() << "\n";
    return 1;
  }
  switch (command.kind) {
    case Command::Kind::status:
      // Refused with an error instead of ignoring the skill and printing the general status, which
      // could pass for an answer about that skill.
      if (!command.skills.empty()) {
        std::cerr << "portfolio-agent: --status SKILL needs a shared skill list (SKILL_QUEUE=postgres)\n";
        return 1;
      }
      return print_status(paths, command.json, std::cout, std::cerr);
    case Command::Kind::withdraw:
    case Command::Kind::release:
      std::cerr << "portfolio-agent: --withdraw and --release need a shared skill list (SKILL_QUEUE=postgres)\n";
      return 1;
    case Command::Kind::retry:
    case Command::Kind::retry_failed:
      // Both kinds share one call, and the flag tells them apart: --retry-failed comes with an
      // empty skill list, while the parser makes sure --retry has at least one.
      return retry_skills(paths, command.skills, command.kind == Command::Kind::retry_failed, std::cout, std::cerr);
    case Command::Kind::check:
      return print_checks(run_checks(paths), command.json, std::cout);
    // help and version have returned above, and run is no one-off command. Naming them in place of
    // a default lets a compiler that checks switches over enums point out a newly added kind.
    case Command::Kind::help:
    case Command::Kind::version:
    case Command::Kind::run:
      break;
  }
  // The same status the help text gives for a wrong command line.
  return 2;
}

}  // namespace quorvane::agent

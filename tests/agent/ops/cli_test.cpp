/*
 * Runs the command line parser over tables of argument lists and checks the help and version texts
 * against the agent's own tables. Accepted lists must yield the right kind, JSON flag, skills and
 * instance; the others must throw UsageError. The help test walks the environment variables and
 * settings the agent declares, so adding one without describing it fails here. Parsing is the same
 * for both programs, while the help text depends on the program's name.
 */
#include "agent/ops/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/home/environment.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

using Kind = Command::Kind;

TEST(CommandLine, ParsesEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    bool json;
    std::vector<std::string> skills;
    std::string instance;
  };
  // The arguments exclude the program's name, so an empty list means run. After --status the first
  // word is the instance and the next a skill: "a", "Go" gives instance "a" and skills {"Go"}.
  // After "--" everything is a skill, so even "--json" ends up in the list and the JSON flag stays
  // false.
  for (const Case& c : {
           Case{{}, Kind::run, false, {}, ""},
           Case{{"--help"}, Kind::help, false, {}, ""},
           Case{{"-h"}, Kind::help, false, {}, ""},
           Case{{"--version"}, Kind::version, false, {}, ""},
           Case{{"--status"}, Kind::status, false, {}, ""},
           Case{{"--status", "--json"}, Kind::status, true, {}, ""},
           Case{{"--status", "a"}, Kind::status, false, {}, "a"},
           Case{{"--status", "b-2", "--json"}, Kind::status, true, {}, "b-2"},
           Case{{"--status", "a", "Go", "--json"}, Kind::status, true, {"Go"}, "a"},
           Case{{"--retry-failed"}, Kind::retry_failed, false, {}, ""},
           Case{{"--check"}, Kind::check, false, {}, ""},
           Case{{"--check", "--json"}, Kind::check, true, {}, ""},
           Case{{"--retry", "Go", "Node.js"}, Kind::retry, false, {"Go", "Node.js"}, ""},
           Case{{"--retry", "--", "-Weird", "--json"}, Kind::retry, false, {"-Weird", "--json"}, ""},
       }) {
    // front() on an empty vector is undefined, and the first case has no arguments.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const Command command = parse_command_line(c.args);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.skills, c.skills);
    EXPECT_EQ(command.instance, c.instance);
  }
}

TEST(CommandLine, RejectsWhatItDoesNotKnow) {
  // Near misses of accepted forms: --json has to come last and only once, --status takes at most
  // two words, and --retry needs at least one skill. "--retry Go --json" is refused because
  // without "--" a leading dash marks an option.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--frob"},
                                                                {"status"},
                                                                {"--status", "--json", "--json"},
                                                                {"--status", "a", "b", "c"},
                                                                {"--status", "--json", "a"},
                                                                {"--check", "a"},
                                                                {"--version", "--json"},
                                                                {"--retry"},
                                                                {"--retry", "Go", "--json"},
                                                                {"--retry-failed", "Go"},
                                                                {"--json"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_THROW(parse_command_line(args), UsageError);
  }
}

// Each program's --help (and so its manual page, made from it) names that program and every variable
// and setting the agent reads.
TEST(CommandLine, HelpNamesItsProgramAndEverySettingItReads) {
  for (const std::string program : {"portfolio-agent", "portfolio-agent-fleet"}) {
    SCOPED_TRACE(program);
    const std::string help = help_text(program);
    EXPECT_TRUE(help.starts_with("Usage: " + program + " [OPTION]\n")) << help.substr(0, 80);
    EXPECT_TRUE(version_text(program).starts_with(program + " ")) << version_text(program);
    // A variable may appear anywhere in the text; a setting, below, must head a line of its own.
    for (const auto& variable : agent_environment()) EXPECT_NE(help.find(variable.name), std::string::npos) << variable.name;
    for (const auto& setting : agent_settings()) {
      // The line break, indent and trailing space pin the whole name, so a setting that is merely
      // the start of a longer one does not count as documented.
      EXPECT_NE(help.find("\n  " + std::string(setting.name) + " "), std::string::npos) << setting.name;
      // Settings keys are held in lower case, so the name is lowered before the search. This ties
      // the help to keys the configuration really accepts.
      EXPECT_NE(std::find(config::SETTING_KEYS.begin(), config::SETTING_KEYS.end(), text::ascii_lower(setting.name)),
                config::SETTING_KEYS.end())
          << setting.name << " is no settings key";
    }
  }
  // Only the fleet's help offers a status by name. The line breaks on both sides make this match
  // the complete line.
  EXPECT_NE(help_text("portfolio-agent-fleet").find("\n  --status NAME [--json]\n"), std::string::npos);
  EXPECT_EQ(help_text("portfolio-agent").find("\n  --status NAME [--json]\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::agent

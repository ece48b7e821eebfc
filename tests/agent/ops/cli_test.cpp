#include "agent/ops/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::agent {
namespace {

using Kind = Command::Kind;

TEST(CommandLine, ParsesEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    bool json;
    std::vector<std::string> skills;
  };
  for (const Case& c : {
           Case{{}, Kind::run, false, {}},
           Case{{"--help"}, Kind::help, false, {}},
           Case{{"-h"}, Kind::help, false, {}},
           Case{{"--version"}, Kind::version, false, {}},
           Case{{"--status"}, Kind::status, false, {}},
           Case{{"--status", "--json"}, Kind::status, true, {}},
           Case{{"--retry-failed"}, Kind::retry_failed, false, {}},
           Case{{"--check"}, Kind::check, false, {}},
           Case{{"--check", "--json"}, Kind::check, true, {}},
           Case{{"--retry", "Go", "Node.js"}, Kind::retry, false, {"Go", "Node.js"}},
           Case{{"--retry", "--", "-Weird", "--json"}, Kind::retry, false, {"-Weird", "--json"}},
       }) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
    const Command command = parse_command_line(c.args);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.skills, c.skills);
  }
}

TEST(CommandLine, RejectsWhatItDoesNotKnow) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--frob"},
                                                                {"status"},
                                                                {"--status", "--json", "--json"},
                                                                {"--version", "--json"},
                                                                {"--retry"},
                                                                {"--retry", "Go", "--json"},
                                                                {"--retry-failed", "Go"},
                                                                {"--json"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_THROW(parse_command_line(args), UsageError);
  }
}

}  // namespace
}  // namespace quorvane::agent

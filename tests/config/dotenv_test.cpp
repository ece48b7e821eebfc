#include "quorvane/config/dotenv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace quorvane::config::dotenv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;

// What a reader that keeps one value per key (the last) in first-seen order makes of the values.
Pairs collapse(const Values& values) {
  Pairs out;
  for (const auto& [key, value] : values) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it == out.end()) {
      out.emplace_back(key, value);
    } else {
      it->second = value;
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  Pairs expected;
  std::vector<int> invalid_lines;
};

// Expected values are what python-dotenv gives for the same text.
TEST(DotenvParse, TableOfStatements) {
  const std::vector<Case> cases = {
      {"plain", "A=1", {{"A", "1"}}, {}},
      {"export prefix", "export A=1", {{"A", "1"}}, {}},
      {"spaces around", "  A = 1  ", {{"A", "1"}}, {}},
      {"key named like the prefix", "export_A=1", {{"export_A", "1"}}, {}},
      {"single quotes keep hash", "A='x # y'", {{"A", "x # y"}}, {}},
      {"double quotes decode escapes", "A=\"a\\nb\"", {{"A", "a\nb"}}, {}},
      {"single quotes keep backslash n", "A='a\\nb'", {{"A", "a\\nb"}}, {}},
      {"escaped quote in double quotes", "A=\"q\\\"uote\"", {{"A", "q\"uote"}}, {}},
      {"escaped quote in single quotes", "A='it\\'s'", {{"A", "it's"}}, {}},
      {"tab and backslash escapes", "A=\"t\\tab\\\\\"", {{"A", "t\tab\\"}}, {}},
      {"comment after unquoted value", "A=value # comment", {{"A", "value"}}, {}},
      {"hash without space is data", "A=value#not", {{"A", "value#not"}}, {}},
      {"comment after quoted value", "A=\"x\" # c", {{"A", "x"}}, {}},
      {"tab inside unquoted value", "A=a\tb # c", {{"A", "a\tb"}}, {}},
      {"comment line and blank line", "# comment\n\nB=2", {{"B", "2"}}, {}},
      {"multi-line quoted value", "A=\"multi\nline\"", {{"A", "multi\nline"}}, {}},
      {"empty value", "A=", {{"A", ""}}, {}},
      {"bare key has no value", "A", {{"A", std::nullopt}}, {}},
      {"export of a bare key", "export A", {{"A", std::nullopt}}, {}},
      {"single-quoted key", "'A'=1", {{"A", "1"}}, {}},
      {"unquoted value trimmed", "A=  spaced value  ", {{"A", "spaced value"}}, {}},
      {"non-ASCII value", "A=\xC3\xA9 \xC3\xBC", {{"A", "\xC3\xA9 \xC3\xBC"}}, {}},
      {"CR LF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}, {}},
      {"later duplicate wins", "A=1\nA=2", {{"A", "2"}}, {}},
      {"unterminated quote skips its line", "A=\"unterminated\nB=2", {{"B", "2"}}, {1}},
      {"text after closing quote", "A=\"x\" trailing\nB=2", {{"B", "2"}}, {1}},
      {"missing key", "\n\n=x\nB=1", {{"B", "1"}}, {3}},
      {"reference to the environment", "A=${HOME_X}/p", {{"A", "/h/p"}}, {}},
      {"reference with default", "A=${MISSING:-def}", {{"A", "def"}}, {}},
      {"reference to an earlier entry", "A=1\nB=${A}2", {{"A", "1"}, {"B", "12"}}, {}},
      {"reference in single quotes", "A='${HOME_X}'", {{"A", "/h"}}, {}},
      {"not a reference", "A=$HOME_X ${B:x} ${", {{"A", "$HOME_X ${B:x} ${"}}, {}},
  };
  const Environment env = {{"HOME_X", "/h"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse(c.input);
    EXPECT_EQ(collapse(resolve(parsed.bindings, env)), c.expected);
    EXPECT_EQ(parsed.invalid_lines, c.invalid_lines);
  }
}

TEST(DotenvParse, LinesOfStatementsAfterMultiLineValues) {
  const Parsed parsed = parse("A=\"one\ntwo\"\n# note\nB=3\n");
  ASSERT_EQ(parsed.bindings.size(), 2u);
  EXPECT_EQ(parsed.bindings[0].line, 1);
  EXPECT_EQ(parsed.bindings[1].line, 4);
}

TEST(DotenvFile, MissingFileGivesNothing) {
  testing::TempDir dir;
  EXPECT_FALSE(read_file(dir / ".env", {}).has_value());
}

TEST(DotenvFile, InvalidUtf8NamesTheLine) {
  testing::TempDir dir;
  testing::write_file(dir / ".env", "A=1\r\nB=2\r\nC=caf\xE9\nD=4\n");
  try {
    read_file(dir / ".env", {});
    FAIL() << "a file that is not UTF-8 was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), (dir / ".env").string() + ": line 3 is not valid UTF-8");
  }
}

TEST(DotenvFile, ByteOrderMarkIsNotPartOfTheFirstKey) {
  testing::TempDir dir;
  testing::write_file(dir / ".env", "\xEF\xBB\xBFSENTRY_ORG_SLUG=acme\n");
  const auto file = read_file(dir / ".env", {});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->values, (Values{{"SENTRY_ORG_SLUG", "acme"}}));
}

TEST(DotenvFile, DirectoryIsAnError) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / ".env");
  EXPECT_THROW(read_file(dir / ".env", {}), Error);
}

}  // namespace
}  // namespace quorvane::config::dotenv

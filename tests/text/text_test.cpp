/*
 * Checks the UTF-8 helpers for counting and cutting, trimming, line ends and decoding against
 * small literal inputs.
 */
#include "quorvane/text/text.hpp"

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

TEST(Text, CountsAndCutsCodePoints) {
  const std::string s = "a\u00e9\u4e2d\U0001F600z";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(length(s), 5u);
  EXPECT_EQ(first_chars(s, 3), "a\u00e9\u4e2d");
  EXPECT_EQ(last_chars(s, 2), "\U0001F600z");
  EXPECT_EQ(first_chars(s, 10), s);
  EXPECT_EQ(last_chars(s, 10), s);
  EXPECT_EQ(last_chars(s, 0), "");
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case { std::string input, expected; };
  const Case cases[] = {
      {"  Go  ", "Go"},
      {"\t\u00a0Go\u3000\u2028", "Go"},
      {"\u200bGo", "\u200bGo"},  // zero-width space is not white space
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.expected);
  }
}

TEST(Text, SplitsAndNormalisesLineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  // A final line feed ends the last line and adds no empty one, while the blank line in the middle
  // is kept.
  EXPECT_EQ(split_lines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), V{});
  EXPECT_EQ(normalize_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
}

TEST(Text, DecodesStrictlyAndLossily) {
  EXPECT_TRUE(is_valid_utf8("caf\u00e9 \U0001F600"));
  // A byte UTF-8 does not use, a cut-off sequence, a surrogate, an overlong form and a value above
  // U+10FFFF.
  for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_FALSE(decode_strict(bad).has_value());
  }
  // The literal is split because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(decode_lossy("a\xff" "b"), "a\ufffd" "b");
  EXPECT_EQ(decode_lossy("ok"), "ok");
}

}  // namespace
}  // namespace quorvane::text

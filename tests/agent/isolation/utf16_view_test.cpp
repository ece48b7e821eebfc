/*
 * Feeds UTF-16 bytes to a view in two pieces and compares the UTF-8 text it has gathered, for both
 * byte orders, a skipped first byte and broken surrogate pairs.
 */
#include "agent/isolation/utf16_view.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::agent {
namespace {

// Every case is fed whole and cut in two at every byte: a unit or a pair split between pieces is joined.
TEST(Utf16View, DecodesEitherByteOrderAtEitherAlignment) {
  struct Case {
    const char* name;
    bool big_endian;
    std::size_t skip;
    std::string bytes;
    std::string text;
  };
  // Lengths are explicit because the bytes contain zeros. For the pair, D83D and DD11 give 0x10000
  // + (0x3D << 10) + 0x111 = 0x1F511, four bytes in UTF-8. A surrogate without its partner becomes
  // a newline.
  const Case cases[] = {
      {"little-endian ASCII", false, 0, std::string("h\0i\0", 4), "hi"},
      {"big-endian ASCII", true, 0, std::string("\0h\0i", 4), "hi"},
      {"one byte before the first unit", false, 1, std::string("xh\0i\0", 5), "hi"},
      {"a dangling last byte waits", false, 0, std::string("h\0i", 3), "h"},
      {"two- and three-byte UTF-8", false, 0, std::string("\xE9\x00\xAC\x20", 4), "\xC3\xA9\xE2\x82\xAC"},
      {"a surrogate pair", false, 0, std::string("\x3D\xD8\x11\xDD", 4), "\xF0\x9F\x94\x91"},
      {"a lone low surrogate", false, 0, std::string("a\0\x11\xDD" "b\0", 6), "a\nb"},
      {"a high surrogate without its partner", true, 0, std::string("\xD8\x3D\0b", 4), "\nb"},
  };
  for (const auto& c : cases) {
    // Cuts at 0 and at the full size make one piece empty, which must change nothing.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      Utf16View view(c.big_endian, c.skip);
      view.append(std::string_view(c.bytes).substr(0, cut));
      view.append(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(view.text(), c.text);
    }
  }
}

}  // namespace
}  // namespace quorvane::agent

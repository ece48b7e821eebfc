// Text helpers on arbitrary bytes: cuts never split a code point, lossy decoding always gives valid
// UTF-8 and leaves valid text alone, line splitting leaves no line end behind.
#include "check.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  // 0 to 63, so the cuts are tried with zero and with more code points than a short text has.
  const std::size_t n = parts.byte() % 64;
  const std::string input(parts.rest());
  const bool valid = text::is_valid_utf8(input);

  const auto lossy = text::decode_lossy(input);
  FUZZ_CHECK(text::is_valid_utf8(lossy), "decode_lossy gave invalid UTF-8");
  // Written as an implication: invalid input passes here, since only valid text has to come back
  // unchanged.
  FUZZ_CHECK(!valid || lossy == input, "decode_lossy changed valid text");
  const auto strict = text::decode_strict(input);
  FUZZ_CHECK(strict.has_value() == valid, "decode_strict disagrees with is_valid_utf8");
  FUZZ_CHECK(!strict || *strict == input, "decode_strict changed valid text");

  // Walking code points always moves forward and ends exactly at the end.
  std::size_t pos = 0, count = 0;
  // The walk also runs over invalid input, so malformed bytes must be stepped over too. Without
  // progress this loop would not end, which is why the position is checked on every round.
  while (pos < input.size()) {
    const auto before = pos;
    const char32_t cp = text::next_code_point(input, pos);
    FUZZ_CHECK(pos > before && pos <= input.size(), "next_code_point did not advance within the text");
    // Surrogates and values above 0x10FFFF are no scalar values, not even as the answer to
    // malformed bytes.
    FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "next_code_point gave no scalar value");
    ++count;
  }
  FUZZ_CHECK(count == text::length(input), "length disagrees with the code point walk");

  // The unit is code points, not bytes: for "aé" (three bytes) and n = 1, the first cut is one
  // byte and the last cut two.
  const auto first = text::first_chars(input, n);
  const auto last = text::last_chars(input, n);
  FUZZ_CHECK(input.compare(0, first.size(), first) == 0, "first_chars is not a prefix");
  // The size test must come first, or the subtraction could wrap around.
  FUZZ_CHECK(last.size() <= input.size() && input.compare(input.size() - last.size(), last.size(), last) == 0,
             "last_chars is not a suffix");
  // Invalid input owes only the prefix and suffix checks above; whole code points and exact counts
  // are asked of valid text alone.
  if (valid) {
    FUZZ_CHECK(text::is_valid_utf8(first), "first_chars split a code point");
    FUZZ_CHECK(text::is_valid_utf8(last), "last_chars split a code point");
    FUZZ_CHECK(text::length(first) == std::min(n, count), "first_chars kept the wrong number of code points");
    FUZZ_CHECK(text::length(last) == std::min(n, count), "last_chars kept the wrong number of code points");

    const auto trimmed = text::trim(input);
    FUZZ_CHECK(text::is_valid_utf8(trimmed), "trim split a code point");
    // Text that trims to nothing passes as well, since an empty string is found at position 0.
    FUZZ_CHECK(input.find(trimmed) != std::string::npos, "trim invented text");
    FUZZ_CHECK(text::trim(trimmed) == trimmed, "trim is not idempotent");
  }

  const auto normalized = text::normalize_newlines(input);
  FUZZ_CHECK(normalized.find('\r') == std::string::npos, "normalize_newlines left a CR");
  // Line ends are dropped and nothing is added, so the lines together cannot outgrow the input:
  // "a\r\nb" has four bytes, its lines two.
  std::size_t line_bytes = 0;
  for (const auto& line : text::split_lines(input)) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "split_lines left a line end in a line");
    line_bytes += line.size();
  }
  FUZZ_CHECK(line_bytes <= input.size(), "split_lines invented text");

  std::string round;
  // The call advances p itself, hence no step in the loop header. It walks the lossy text because
  // valid UTF-8 has one encoding per code point, so re-encoding must match byte for byte.
  for (std::size_t p = 0; p < lossy.size();) text::append_utf8(round, text::next_code_point(lossy, p));
  FUZZ_CHECK(round == lossy, "append_utf8 does not invert next_code_point");
  return 0;
}

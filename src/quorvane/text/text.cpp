/*
 * Measures, cuts, trims, splits, validates and folds UTF-8 text, keeping no state between calls.
 * Decoding, counting, cutting from the front, trimming and validating all rest on one routine that
 * sizes the sequence at a byte position, so they agree on what is malformed. Line handling, case
 * folding and the cut from the end look at single bytes instead, which works because every byte of
 * a multi-byte sequence is 0x80 or above. Text is returned as new strings, so results do not
 * depend on the caller's buffer.
 */
#include "quorvane/text/text.hpp"

#include <algorithm>

namespace quorvane::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of a well-formed sequence starting at `pos`, or 0 when it is malformed.
std::size_t sequence_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds for the second byte only; some lead bytes narrow them below, and later bytes take the
  // full 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which fit in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // A smaller second byte would be an overlong form of a value below 0x800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const std::size_t len = sequence_length(s, pos);
  if (len == 0) {
    // Only one byte is skipped, so a valid character right after a broken sequence survives: E2 82
    // 41 gives U+FFFD twice, then 'A'.
    ++pos;
    return kReplacement;
  }
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The masks strip the length bits from the lead byte; C3 A9 gives 3, then (3 << 6) | 0x29 =
  // 0xE9.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3Fu);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_code_point(s, pos);
  return n;
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

std::string last_chars(std::string_view s, std::size_t n) {
  // Walk back over the tail only: build logs can be megabytes long and only their end is kept.
  if (n == 0) return {};
  std::size_t count = 0;
  for (std::size_t pos = s.size(); pos > 0;) {
    --pos;
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a
    // character.
    if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80 && ++count == n) return std::string(s.substr(pos));
  }
  return std::string(s);
}

bool is_space(char32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  if (c >= 0x1C && c <= 0x20) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = 0, pos = 0;
  // Skip leading white space.
  while (pos < s.size()) {
    // A copy is advanced so that `pos` stays on the first character that is not white space.
    std::size_t next = pos;
    if (!is_space(next_code_point(s, next))) break;
    pos = next;
  }
  begin = pos;
  std::size_t end = begin;
  while (pos < s.size()) {
    // `end` moves only past visible characters, so inner spaces stay; blank text leaves `end` at
    // `begin` and gives an empty string.
    if (!is_space(next_code_point(s, pos))) end = pos;
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.emplace_back(s.substr(start, i - start));
      // Steps over the LF of a CR LF pair, which would otherwise add an empty line.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::string normalize_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t len = sequence_length(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::optional<std::string> decode_strict(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // U+FFFD takes three bytes in place of one, so the spare 16 cover eight malformed bytes before
  // the string has to grow.
  out.reserve(bytes.size() + 16);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos);
    if (len == 0) {
      append_utf8(out, kReplacement);
      ++pos;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

namespace {
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for different lengths instead of reading past the
  // shorter text.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return fold(x) == fold(y); });
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

}  // namespace quorvane::text

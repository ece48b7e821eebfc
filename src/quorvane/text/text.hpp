// Text helpers shared by every component: lengths and cuts count Unicode code points of UTF-8 text,
// never bytes, and line handling treats LF, CR LF and lone CR alike.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::text {

// Number of code points in valid UTF-8 (each malformed byte counts as one).
std::size_t length(std::string_view utf8);

// The first / last `n` code points of UTF-8 text; the whole text when it is shorter.
std::string first_chars(std::string_view utf8, std::size_t n);
std::string last_chars(std::string_view utf8, std::size_t n);

// True for the code points that Unicode (and Python's str.isspace) calls white space.
bool is_space(char32_t cp);

// Removes Unicode white space from both ends.
std::string trim(std::string_view utf8);

// Splits at LF, CR LF and lone CR; a final line end does not start an empty line.
std::vector<std::string> split_lines(std::string_view text);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// The text itself when it is valid UTF-8, otherwise nothing.
std::optional<std::string> decode_strict(std::string_view bytes);

// Every malformed sequence becomes U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Decodes one code point at `pos`, advancing it; malformed input yields U+FFFD and one byte.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

void append_utf8(std::string& out, char32_t cp);

// ASCII letters folded to lower case; every other byte (UTF-8 included) as it is. For names, schemes,
// hosts and settings, which compare without regard to case whatever the process's locale.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

}  // namespace quorvane::text

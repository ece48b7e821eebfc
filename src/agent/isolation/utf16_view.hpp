// Bytes read as UTF-16 of one byte order and alignment, turned into UTF-8: what lets the secret scan
// find a value that a Windows tool wrote as UTF-16 (with or without a byte-order mark).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::agent {

class Utf16View {
 public:
  // `skip`: bytes at the very start of the stream that are not part of this alignment (0 or 1).
  Utf16View(bool big_endian, std::size_t skip);

  // Decodes the next piece of the stream onto text(). A code unit or a surrogate pair split between
  // two pieces is joined; a lone surrogate becomes a line end, which separates what is around it.
  void append(std::string_view bytes);

  // What was decoded so far; the owner may cut it (the scan keeps only a tail).
  std::string& text() { return text_; }

 private:
  void append_unit(char16_t unit);

  bool big_endian_;
  std::size_t skip_;
  std::string text_;
  bool have_byte_ = false;
  unsigned char byte_ = 0;
  char16_t high_ = 0;  // a high surrogate waiting for its partner
};

}  // namespace quorvane::agent

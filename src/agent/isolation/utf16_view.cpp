/*
 * Bytes are paired into code units and units into code points, which go onto text_ as UTF-8; an
 * odd byte or a high surrogate left at the end of one call waits in a member for the next.
 */
#include "agent/isolation/utf16_view.hpp"

#include <utility>

#include "quorvane/text/text.hpp"

namespace quorvane::agent {

Utf16View::Utf16View(bool big_endian, std::size_t skip) : big_endian_(big_endian), skip_(skip) {}

void Utf16View::append_unit(char16_t unit) {
  if (high_ != 0) {
    const char16_t first = std::exchange(high_, 0);
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      // For example, D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      text::append_utf8(text_, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (unit - 0xDC00));
      return;
    }
    // The waiting surrogate had no partner; the current unit is still decoded below and may open a
    // new pair.
    text_.push_back('\n');
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    text_.push_back('\n');
  } else {
    text::append_utf8(text_, unit);
  }
}

void Utf16View::append(std::string_view bytes) {
  std::size_t i = 0;
  while (skip_ > 0 && i < bytes.size()) {
    --skip_;
    ++i;
  }
  text_.reserve(text_.size() + bytes.size());
  for (; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!have_byte_) {
      byte_ = b;
      have_byte_ = true;
      continue;
    }
    have_byte_ = false;
    append_unit(big_endian_ ? static_cast<char16_t>((byte_ << 8) | b) : static_cast<char16_t>((b << 8) | byte_));
  }
}

}  // namespace quorvane::agent

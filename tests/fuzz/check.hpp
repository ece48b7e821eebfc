// What every fuzz target shares: a property check that stops the run with a message libFuzzer keeps,
// and a reader that splits the input into several parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition, what)                                                            \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "property violated at %s:%d: %s\n", __FILE__, __LINE__, what);      \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace quorvane::fuzz {

// Reads the input as parts separated by a NUL byte; the last part takes the rest.
class Parts {
 public:
  Parts(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string_view next() {
    const auto cut = rest_.find('\0');
    const auto part = rest_.substr(0, cut);
    rest_ = cut == std::string_view::npos ? std::string_view() : rest_.substr(cut + 1);
    return part;
  }
  // One byte taken from the front, 0 when empty.
  unsigned byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorvane::fuzz

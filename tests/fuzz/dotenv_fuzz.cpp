// The .env reader: never throws, every binding has a usable key and a line inside the text, and
// resolving references never throws and keeps every binding.
#include <algorithm>

#include "check.hpp"
#include "quorvane/config/dotenv.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  if (!text::is_valid_utf8(input)) return 0;  // read_file refuses such a file before parsing
  const auto parsed = config::dotenv::parse(input);
  const int lines = static_cast<int>(text::split_lines(input).size());
  int previous = 0;
  for (const auto& binding : parsed.bindings) {
    FUZZ_CHECK(!binding.key.empty(), "binding without a key");
    FUZZ_CHECK(text::is_valid_utf8(binding.key), "key is not valid UTF-8");
    FUZZ_CHECK(binding.line >= 1 && binding.line <= std::max(lines, 1), "binding line outside the text");
    FUZZ_CHECK(binding.line > previous, "bindings out of line order");
    previous = binding.line;
    FUZZ_CHECK(!binding.value || text::is_valid_utf8(*binding.value), "value is not valid UTF-8");
  }
  for (const int line : parsed.invalid_lines)
    FUZZ_CHECK(line >= 1 && line <= std::max(lines, 1), "invalid line outside the text");

  const config::Environment env;
  const auto values = config::dotenv::resolve(parsed.bindings, env);
  FUZZ_CHECK(values.size() == parsed.bindings.size(), "resolve lost or invented bindings");
  for (std::size_t i = 0; i < values.size(); ++i)
    FUZZ_CHECK(values[i].first == parsed.bindings[i].key, "resolve renamed a binding");
  return 0;
}

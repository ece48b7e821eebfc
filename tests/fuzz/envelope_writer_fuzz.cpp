// The agent-link envelope writer: any text in (invalid UTF-8 included), one line of valid ASCII JSON
// out with the five keys in order; valid text reads back as the very same values.
#include <chrono>

#include "check.hpp"
#include "quorvane/link/envelope.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The last part takes all that is left, so the extra value may itself hold NUL bytes while the
  // six parts before it cannot.
  fuzz::Parts parts(data, size);
  const auto type = parts.next();
  const auto component = parts.next();
  const auto instance = parts.next();
  const auto level = parts.next();
  const auto message = parts.next();
  const auto extra_key = parts.next();
  const auto extra_value = parts.rest();
  // Checked once on the whole input: a cut at a NUL byte never splits a multi-byte character, so
  // valid input means that each part is valid.
  const bool valid = text::is_valid_utf8(fuzz::as_text(data, size));

  Json extra = Json::object();
  if (!extra_key.empty()) extra[std::string(extra_key)] = std::string(extra_value);
  // The time depends only on the input size, so a failing input fails again. Size 1 gives
  // 1,000,003,917 µs, or 1000.003917 s, which has a non-zero microsecond part.
  const auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(
      static_cast<std::int64_t>(size) * 1'000'003'917));
  const Json envelope = link::build_envelope(type, component, instance, link::log_data(level, message, extra), when);

  const auto written = json::dump_compact(envelope);
  for (const char c : written)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f,
               "written envelope is not one line of printable ASCII");
  Json back;
  try {
    back = json::parse(written);
  } catch (const std::exception&) {
    FUZZ_CHECK(false, "written envelope is not valid JSON");
  }
  FUZZ_CHECK(back.is_object() && back.size() == 5, "envelope without its five keys");
  const char* const keys[] = {"type", "component", "instance_id", "data", "timestamp"};
  std::size_t i = 0;
  // The size check above keeps i within the five keys.
  for (const auto& [key, value] : back.items()) FUZZ_CHECK(key == keys[i++], "envelope keys out of order");
  FUZZ_CHECK(back["timestamp"] == link::format_timestamp(when), "time stamp changed");
  // Invalid UTF-8 has no JSON form of its own, so equality is asked only of valid input.
  if (valid) FUZZ_CHECK(back == envelope, "valid text does not read back as the same values");
  return 0;
}

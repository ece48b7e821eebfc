// The telemetry scrubber: a configured secret or a key of a well-known shape planted anywhere in any
// text never survives scrubbing, neither in plain text nor anywhere inside a JSON value.
#include <cstdlib>

#include "check.hpp"
#include "quorvane/telemetry/telemetry.hpp"

using namespace quorvane;

namespace {

// No character of "[Filtered]", so masking next to it can never form it again.
constexpr std::string_view kSecret = "Qz7mKx9wPqU5";
constexpr std::string_view kShaped = "sk-ant-api03-Zq7Mx9WpQ5vN3bKc";

int configure() {
  ::setenv("ANTHROPIC_API_KEY", std::string(kSecret).c_str(), 1);
  return 0;
}

std::string plant(std::string_view text, std::size_t at, std::string_view what) {
  at = text.empty() ? 0 : at % (text.size() + 1);
  return std::string(text.substr(0, at)) + std::string(what) + std::string(text.substr(at));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return configure(); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::size_t at = parts.byte() << 8 | parts.byte();
  const auto key = parts.next();
  const auto input = parts.rest();

  const std::string planted = plant(plant(input, at, kSecret), at * 7 + 3, kShaped);
  const auto out = telemetry::scrub(planted);
  FUZZ_CHECK(out.find(kSecret) == std::string::npos, "configured secret survived scrubbing");
  FUZZ_CHECK(out.find(kShaped) == std::string::npos, "shaped key survived scrubbing");

  if (key.find(kSecret) != std::string_view::npos || key.find(kShaped) != std::string_view::npos) return 0;
  Json value = Json::object();
  value[std::string(key)] = planted;
  value["nested"] = Json::array({planted, Json::object({{"message", planted}})});
  const auto written = telemetry::scrub(value).dump(-1, ' ', false, Json::error_handler_t::replace);
  FUZZ_CHECK(written.find(kSecret) == std::string::npos, "configured secret survived in JSON");
  FUZZ_CHECK(written.find(kShaped) == std::string::npos, "shaped key survived in JSON");
  return 0;
}

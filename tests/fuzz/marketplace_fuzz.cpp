// The marketplace's answers: the budget header is read as the number it spells (clamped) or not at
// all, and a response body gives the envelope's result, its whole object, or one of the two errors.
#include <cstdint>
#include <limits>

#include "check.hpp"
#include "quorvane/freelancer/envelope.hpp"
#include "quorvane/freelancer/errors.hpp"

using namespace quorvane;

namespace {

// The header's number the slow way, for comparison.
std::optional<std::int64_t> reference_budget(std::string_view text) {
  // The set is spelled out so that it does not depend on a locale. Only the ends are stripped: "4
  // 2" keeps its inner space and is refused at the digit test.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  bool negative = false;
  // At most one sign is taken, and digits must follow directly: "+-5" and "- 5" both fail in the
  // loop.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Blank text or a lone sign is no number, rather than zero.
  if (text.empty()) return std::nullopt;
  __int128 value = 0;
  // 2^63, one above the largest int64 and exactly the magnitude of the smallest.
  const __int128 limit = static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Clamping after each digit keeps the next multiplication far inside 128 bits, however long
    // the text. The loop still runs on, so a bad character after a huge number refuses the whole
    // text.
    if (value > limit) value = limit;
  }
  if (negative) return value >= limit ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(-value);
  return value >= limit ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  // Gives 200 to 399, never 400, so the 400 checked below cannot be this status handed back.
  const int status = 200 + static_cast<int>(parts.byte() % 200);
  const auto header = parts.next();
  const std::string body(parts.rest());

  FUZZ_CHECK(freelancer::parse_budget(header) == reference_budget(header), "budget header misread");

  Json envelope;
  bool object = false;
  try {
    envelope = json::parse(body);
    object = envelope.is_object();
  } catch (const std::exception&) {
  }
  try {
    const Json result = freelancer::unwrap_envelope(body, status);
    FUZZ_CHECK(object, "a body that is no JSON object was accepted");
    // A missing status reads as null here, which differs from "error" and so counts as success.
    FUZZ_CHECK(envelope.value("status", Json()) != "error", "an error envelope was accepted");
    FUZZ_CHECK(result == (envelope.contains("result") ? envelope["result"] : envelope), "wrong result");
  } catch (const freelancer::InvalidResponseError&) {
    FUZZ_CHECK(!object, "a JSON object was refused as no object");
  } catch (const freelancer::FreelancerAPIError& e) {
    // The object test comes first because looking up a key needs an object.
    FUZZ_CHECK(object && envelope["status"] == "error", "an envelope that reports no error failed");
    FUZZ_CHECK(e.status_code == 400, "an error envelope with a status other than 400");
  }
  return 0;
}

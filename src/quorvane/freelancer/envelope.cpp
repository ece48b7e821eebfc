/*
 * Interprets two pieces of a marketplace reply: the header that states the remaining request
 * budget and the JSON envelope around the result. Neither function keeps state. An unusable budget
 * is reported as an empty optional, while an unusable or failed envelope is thrown as an error.
 */
#include "quorvane/freelancer/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "quorvane/freelancer/errors.hpp"

namespace quorvane::freelancer {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string message_text(const Json& message) {
  return message.is_string() ? message.get<std::string>() : json::dump_compact(message);
}

}  // namespace

// " +42 " gives 42 and "-3" gives -3; "4.5", a lone sign and an empty text give nothing.
std::optional<std::int64_t> parse_budget(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Saturates instead of failing: twenty nines become the largest int64. The smallest int64 also
  // takes this path, as its magnitude is one above max, and still comes out exact.
  if (ec == std::errc::result_out_of_range || magnitude > max) {
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  const auto value = static_cast<std::int64_t>(magnitude);
  // Negation cannot overflow, because the magnitude is at most max here.
  return negative ? -value : value;
}

Json unwrap_envelope(const std::string& body, int status) {
  Json envelope;
  try {
    envelope = json::parse(body);
  } catch (const std::exception&) {
    envelope = Json();  // reported below, outside the handler
  }
  // Catches the null left by a failed parse as well as valid JSON of another kind, such as an
  // array.
  if (!envelope.is_object()) {
    throw InvalidResponseError(
        fmt::format("Freelancer API returned a body that is not a JSON object (HTTP {})", status));
  }
  const auto state = envelope.find("status");
  if (state != envelope.end() && state->is_string() && state->get<std::string>() == "error") {
    const auto message = envelope.find("message");
    // The code is 400 whatever the HTTP status was, which keeps these errors out of the retry
    // policy.
    throw FreelancerAPIError(400, message != envelope.end() ? message_text(*message) : "Unknown error");
  }
  const auto result = envelope.find("result");
  // A `result` that is present but null is returned as null; only a missing key returns the whole
  // object.
  if (result != envelope.end()) return std::move(*result);
  return envelope;
}

}  // namespace quorvane::freelancer

// The marketplace's answers as text: the request budget header and the response envelope. Kept free of
// any I/O so that every answer a server may give can be tried on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvane/json/json.hpp"

namespace quorvane::freelancer {

// The "ratelimit-remaining" value: a decimal whole number with an optional sign and surrounding white
// space; anything else is no number. Values beyond the 64-bit range are clamped.
std::optional<std::int64_t> parse_budget(std::string_view text);

// The body of a response with a success status: the envelope's `result`, or the whole object when it
// has none. Throws InvalidResponseError for a body that is not a JSON object and FreelancerAPIError
// (status 400) for an error envelope.
Json unwrap_envelope(const std::string& body, int status);

}  // namespace quorvane::freelancer

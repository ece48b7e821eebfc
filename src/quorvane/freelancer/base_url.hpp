// The marketplace's REST API root: the public API host over https, unless a local stand-in is named.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::freelancer {

inline constexpr std::string_view BASE_URL = "https://www.freelancer.com/api";

// QUORVANE_FREELANCER_API_ROOT when it is set and not empty (the stand-in stack and tests),
// otherwise BASE_URL. Read afresh on every call. Throws std::invalid_argument for an override that is
// neither https nor http on a loopback host (127.0.0.0/8, localhost, [::1]).
std::string freelancer_api_root();

// Whether `root` is an http:// URL whose host is a loopback address.
bool is_loopback_http_root(std::string_view root);

}  // namespace quorvane::freelancer

// The one JSON type of the system (members keep their order) and the exact text forms peers expect.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane {

using Json = nlohmann::ordered_json;

namespace json {

// Compact form with ", " and ": " separators, every non-ASCII character as a lower-case \u escape
// (surrogate pairs beyond U+FFFF). Used on the agent link and in request bodies.
std::string dump_compact(const Json& value);

// The indented, pure-ASCII form of state.json: two-space indent, "[]" and "{}" for empty containers,
// no newline at the end.
std::string dump_indented(const Json& value);

// Deepest nesting of arrays and objects that parse accepts: values are copied and dumped recursively.
inline constexpr std::size_t kMaxDepth = 256;

// Parses JSON text; throws Json::parse_error on malformed input and on nesting deeper than kMaxDepth.
Json parse(std::string_view text);

}  // namespace json
}  // namespace quorvane

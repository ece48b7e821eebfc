// The model's project spec reply as text: unwrapping and parsing it, and checking the shape a build
// relies on. Free of I/O, so that every reply a model may give can be tried on its own.
#pragma once

#include <string>

#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// Drops a surrounding code fence from the model's text and parses the JSON; throws on failure.
Json parse_spec_text(const std::string& text);

// The project spec's shape problems that make it unusable, or an empty text when it is fine.
std::string spec_fault(const Json& spec);

// The same for the build prompt, which only a build needs (a leftover directory is published without).
std::string build_prompt_fault(const Json& spec);

}  // namespace quorvane::agent

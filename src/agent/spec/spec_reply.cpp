#include "agent/spec/spec_reply.hpp"

#include <stdexcept>

namespace quorvane::agent {

Json parse_spec_text(const std::string& text) {
  std::string rest = text;
  if (rest.rfind("```", 0) == 0) {
    const auto newline = rest.find('\n');
    if (newline == std::string::npos)
      throw std::runtime_error("model reply is a code fence without a line break");
    rest.erase(0, newline + 1);
    if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, "```") == 0) rest.resize(rest.size() - 3);
  }
  try {
    return json::parse(rest);
  } catch (const Json::exception& e) {
    throw std::runtime_error(std::string("model reply is not valid JSON: ") + e.what());
  }
}

std::string spec_fault(const Json& spec) {
  if (!spec.is_object()) return "the project spec is not a JSON object";
  for (const char* key : {"name", "title"}) {
    if (!spec.contains(key)) return std::string("the project spec has no '") + key + "'";
    if (!spec[key].is_string()) return std::string("the project spec's '") + key + "' is not text";
  }
  if (spec.contains("description") && !spec["description"].is_string()) return "the project spec's 'description' is not text";
  if (spec.contains("tech_stack")) {
    const auto& tech = spec["tech_stack"];
    if (!tech.is_array()) return "the project spec's 'tech_stack' is not a list of text";
    for (const auto& t : tech)
      if (!t.is_string()) return "the project spec's 'tech_stack' is not a list of text";
  }
  return {};
}

// The prompt is needed only by a build, so only a build finds it missing.
std::string build_prompt_fault(const Json& spec) {
  if (!spec.contains("build_prompt")) return "the project spec has no 'build_prompt'";
  if (!spec["build_prompt"].is_string()) return "the project spec's 'build_prompt' is not text";
  return {};
}

}  // namespace quorvane::agent

// The model's spec reply: any reply either fails with a message or gives a value, and a value without
// shape faults can be read the way a build reads it (name, title, prompt as text; the stack as a list
// of text) without a type error.
#include <stdexcept>

#include "agent/spec/spec_reply.hpp"
#include "check.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = text::trim(fuzz::as_text(data, size));
  Json spec;
  try {
    spec = agent::parse_spec_text(reply);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("model reply "), "failure does not say what failed");
    return 0;
  }
  const auto fault = agent::spec_fault(spec);
  if (!fault.empty()) {
    FUZZ_CHECK(fault.starts_with("the project spec"), "fault does not say what is wrong");
    return 0;
  }
  std::string read = spec.at("name").get<std::string>() + spec.at("title").get<std::string>();
  if (const auto prompt_fault = agent::build_prompt_fault(spec); prompt_fault.empty())
    read += spec.at("build_prompt").get<std::string>();
  else
    FUZZ_CHECK(prompt_fault.starts_with("the project spec"), "prompt fault does not say what is wrong");
  if (spec.contains("description")) read += spec.at("description").get<std::string>();
  if (spec.contains("tech_stack"))
    for (const auto& item : spec.at("tech_stack")) read += item.get<std::string>();
  FUZZ_CHECK(text::is_valid_utf8(read), "spec text is not valid UTF-8");
  return 0;
}

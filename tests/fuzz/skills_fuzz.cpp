// skill.md lines: every skill is trimmed, non-empty and a single line, and there are never more
// skills than lines.
#include "agent/home/skills.hpp"
#include "check.hpp"
#include "quorvane/text/text.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  if (!text::is_valid_utf8(input)) return 0;  // load_skills refuses such a file before parsing
  const auto skills = agent::parse_skills(input);
  FUZZ_CHECK(skills.size() <= text::split_lines(input).size(), "more skills than lines");
  for (const auto& skill : skills) {
    FUZZ_CHECK(!skill.empty(), "empty skill");
    FUZZ_CHECK(text::trim(skill) == skill, "skill not trimmed");
    FUZZ_CHECK(skill.find_first_of("\r\n") == std::string::npos, "skill spans lines");
    FUZZ_CHECK(text::is_valid_utf8(skill), "skill is not valid UTF-8");
    FUZZ_CHECK(input.find(skill) != std::string_view::npos, "skill text not taken from the file");
  }
  return 0;
}

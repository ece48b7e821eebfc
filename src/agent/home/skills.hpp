// The skill list (skill.md) and which skill comes next.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/home/state.hpp"

namespace quorvane::agent {

// Reads skill.md: for each line, the text after its first full stop, trimmed; other lines ignored.
// Throws FileError for a file that cannot be read or is not UTF-8 text.
std::vector<std::string> load_skills(const std::filesystem::path& skill_file);

// Parses a skill list from text (the reading rules of load_skills).
std::vector<std::string> parse_skills(std::string_view text);

// The first skill in list order that is neither completed nor failed.
std::optional<std::string> get_next_skill(const std::vector<std::string>& skills, const BuildState& state);

}  // namespace quorvane::agent

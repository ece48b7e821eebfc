/*
 * Reads the skill list and picks the next skill by comparing its text with the state's two outcome
 * lists.
 */
#include "agent/home/skills.hpp"

#include <set>

#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace fs = std::filesystem;

std::vector<std::string> parse_skills(std::string_view raw) {
  std::vector<std::string> skills;
  for (const auto& line : text::split_lines(text::trim(raw))) {
    // Only the first full stop splits, so "2. Node.js tools" gives "Node.js tools", while "3."
    // leaves nothing and is dropped.
    const auto dot = line.find('.');
    if (dot == std::string::npos) continue;
    std::string skill = text::trim(std::string_view(line).substr(dot + 1));
    if (!skill.empty()) skills.push_back(std::move(skill));
  }
  return skills;
}

std::vector<std::string> load_skills(const fs::path& skill_file) {
  const std::string raw = read_agent_file(skill_file);
  if (!text::is_valid_utf8(raw)) throw FileError(skill_file.string() + ": not valid UTF-8 text");
  return parse_skills(raw);
}

std::optional<std::string> get_next_skill(const std::vector<std::string>& skills, const BuildState& state) {
  // Matching is by exact text, so a reworded skill counts as new. in_progress is not consulted: a
  // skill whose build was cut short comes up again.
  std::set<std::string, std::less<>> done;
  for (const char* key : {"completed", "failed"})
    if (state.contains(key))
      for (const auto& s : state.at(key))
        if (s.is_string()) done.insert(s.get<std::string>());
  for (const auto& skill : skills)
    if (!done.contains(skill)) return skill;
  return std::nullopt;
}

}  // namespace quorvane::agent

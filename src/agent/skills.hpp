// The skill list (skill.md) and the persisted progress record (state.json).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// The parsed content of state.json, members in file order; unknown members are carried along.
// Members that the agent uses: "completed" and "failed" (arrays of text), "in_progress" (text or null).
using BuildState = Json;

// A skill.md or state.json that cannot be read, decoded or parsed, or a state of the wrong shape.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fresh record: completed [], failed [], in_progress null, in that order.
BuildState fresh_state();

// Reads skill.md: for each line, the text after its first full stop, trimmed; other lines ignored.
std::vector<std::string> load_skills(const std::filesystem::path& skill_file);

// Parses a skill list from text (the reading rules of load_skills).
std::vector<std::string> parse_skills(std::string_view text);

// state.json as parsed, or a fresh record when the file does not exist. Checks the shape the agent
// relies on and throws FileError naming the file and the fault otherwise.
BuildState load_state(const std::filesystem::path& state_file);

// Writes the record in its indented ASCII form: temporary file, fsync, rename, directory fsync.
void save_state(const BuildState& state, const std::filesystem::path& state_file);

// The first skill in list order that is neither completed nor failed.
std::optional<std::string> get_next_skill(const std::vector<std::string>& skills, const BuildState& state);

// Appends `skill` to the "completed" or "failed" list and clears "in_progress".
void record_outcome(BuildState& state, const std::string& skill, bool completed);

}  // namespace quorvane::agent

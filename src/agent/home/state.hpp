// The persisted progress record (state.json).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "quorvane/json/json.hpp"

namespace quorvane::agent {

// The parsed content of state.json, members in file order; unknown members are carried along.
// Members that the agent uses: "completed" and "failed" (arrays of text), "in_progress" (text or null),
// and "unpublished" (an object, skill to reason, for completed skills whose publication failed; absent
// when there are none, so files written before it existed load unchanged).
using BuildState = Json;

// A skill.md or state.json that cannot be read, decoded or parsed, or a state of the wrong shape.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole file; any failure, opening or reading (a directory, an I/O error), is a FileError that
// names the file and its cause.
std::string read_agent_file(const std::filesystem::path& path);

// The fresh record: completed [], failed [], in_progress null, in that order.
BuildState fresh_state();

// state.json as parsed, or a fresh record when the file does not exist. Checks the shape the agent
// relies on and throws FileError naming the file and the fault otherwise.
BuildState load_state(const std::filesystem::path& state_file);

// Writes the record in its indented ASCII form: temporary file, fsync, rename, directory fsync.
void save_state(const BuildState& state, const std::filesystem::path& state_file);

// Appends `skill` to the "completed" or "failed" list and clears "in_progress".
void record_outcome(BuildState& state, const std::string& skill, bool completed);

// Records why the skill's publication failed, or clears it (nothing: published).
void record_publication(BuildState& state, const std::string& skill, const std::optional<std::string>& failure);

// Why the skill was built but not published, or nothing.
std::optional<std::string> publication_failure(const BuildState& state, const std::string& skill);

}  // namespace quorvane::agent

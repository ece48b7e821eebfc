/*
 * Loads, checks, changes and saves the agent's progress record. load_state returns a record whose
 * required members have the right types, the two record functions change it in memory, and only
 * save_state puts it on disk. Saving goes through a temporary file and a rename, so a reader finds
 * either the old record or the new one, not a half-written one.
 */
#include "agent/home/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace fs = std::filesystem;
namespace {

bool is_text_array(const Json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v)
    if (!e.is_string()) return false;
  return true;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    // write may take only part of the data, so the loop goes on with what is left.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(path.string() + ": cannot write: " + std::strerror(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Any failure, opening or reading (a directory, an I/O error), names the file and its cause: a
// stream would turn a failed read into empty content.
std::string read_agent_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(path.string() + ": cannot read: " + std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // close may overwrite errno, so the cause of the failed read is kept first.
    const int err = errno;
    ::close(fd);
    throw FileError(path.string() + ": cannot read: " + std::strerror(err));
  }
  ::close(fd);
  return content;
}

BuildState fresh_state() {
  BuildState s = Json::object();
  s["completed"] = Json::array();
  s["failed"] = Json::array();
  s["in_progress"] = nullptr;
  return s;
}

BuildState load_state(const fs::path& state_file) {
  std::error_code ec;
  if (!fs::exists(state_file, ec)) {
    // Only a definite absence gives a fresh record. If the check itself fails, starting afresh
    // would forget the finished skills, and the next save could replace the real record.
    if (ec) throw FileError(state_file.string() + ": cannot read: " + ec.message());
    return fresh_state();
  }
  const std::string raw = read_agent_file(state_file);
  BuildState state;
  try {
    state = json::parse(raw);
  } catch (const std::exception& e) {
    throw FileError(state_file.string() + ": not valid JSON: " + e.what());
  }
  if (!state.is_object()) throw FileError(state_file.string() + ": not a JSON object");
  // "unpublished" is optional and not checked here, which is why the functions that use it test
  // its type themselves.
  for (const char* key : {"completed", "failed"})
    if (!state.contains(key) || !is_text_array(state[key]))
      throw FileError(state_file.string() + ": \"" + key + "\" must be an array of text");
  if (!state.contains("in_progress") || !(state["in_progress"].is_null() || state["in_progress"].is_string()))
    throw FileError(state_file.string() + ": \"in_progress\" must be text or null");
  return state;
}

void save_state(const BuildState& state, const fs::path& state_file) {
  // The text is made before any file is opened, so an exception here leaves no descriptor or
  // temporary file behind.
  const std::string content = json::dump_indented(state);
  const fs::path dir = state_file.has_parent_path() ? state_file.parent_path() : fs::path(".");
  // The temporary file sits beside the target because rename cannot cross file systems. For a bare
  // "state.json" the directory is "." and the file ./state.json.tmp.
  const fs::path tmp = dir / (state_file.filename().string() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError(tmp.string() + ": cannot create: " + std::strerror(errno));
  try {
    write_all(fd, content, tmp);
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete content.
    if (::fsync(fd) != 0) throw FileError(tmp.string() + ": cannot sync: " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), state_file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw FileError(state_file.string() + ": cannot replace: " + std::strerror(err));
  }
  // Make the rename itself durable.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure from here on is not reported: the new record is already in place under its name.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void record_outcome(BuildState& state, const std::string& skill, bool completed) {
  state[completed ? "completed" : "failed"].push_back(skill);
  state["in_progress"] = nullptr;
}

void record_publication(BuildState& state, const std::string& skill, const std::optional<std::string>& failure) {
  if (failure) {
    if (!state.contains("unpublished") || !state["unpublished"].is_object()) state["unpublished"] = Json::object();
    state["unpublished"][skill] = *failure;
  } else if (state.contains("unpublished") && state["unpublished"].is_object()) {
    state["unpublished"].erase(skill);
    // The last reason takes the whole member with it: clearing "A" from {"A": "timeout"} leaves an
    // empty object, which is removed so that the record looks as if nothing had failed.
    if (state["unpublished"].empty()) state.erase("unpublished");
  }
}

std::optional<std::string> publication_failure(const BuildState& state, const std::string& skill) {
  if (!state.contains("unpublished") || !state["unpublished"].is_object()) return std::nullopt;
  const auto& list = state["unpublished"];
  const auto it = list.find(skill);
  // A reason that is not text counts as no failure, since load_state lets such a value through.
  if (it == list.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quorvane::agent

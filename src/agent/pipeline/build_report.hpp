// A build's report: its lines on the project's development log, the project's record on the backend,
// its stage on the link and in the service status, and its outcome in the build state. build_one and
// the test gate report through it alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/home/state.hpp"

namespace quorvane::agent {

class LoopServices;
class PortfolioAPI;

// The project's status on its backend record once the build is over.
enum class RecordStatus { built, failed };

// What the record is told; members left empty are not sent.
struct RecordUpdate {
  RecordStatus status = RecordStatus::failed;
  std::optional<std::string> error_message;
  std::optional<std::string> build_log;
  std::optional<std::string> github_url;
};

// Whether a record update that fails is logged. A directory left over from an earlier run is
// published quietly: the skill is recorded whatever the record says.
enum class RecordFailure { logged, quiet };

// How the build ends in the build state.
enum class BuildOutcome {
  completed,  // the skill is done
  failed,     // the skill failed
  set_aside,  // neither: another instance holds it now, or the model API is down; built again later
};

class BuildReport {
 public:
  // `link` may be null: then the link and the service status are not told.
  BuildReport(PortfolioAPI& api, LoopServices* link, BuildState& state, std::filesystem::path state_file,
              std::string skill);

  // The build state marks the skill in progress.
  void begin();
  // The project as the backend registered it; an empty id keeps the backend and the link untold.
  void set_project(std::string id, std::string name);
  const std::string& skill() const { return skill_; }

  // One line of the project's development log; never fails.
  boost::asio::awaitable<void> line(std::string text);
  // The coding run begins: on the link and in the service status; never fails.
  boost::asio::awaitable<void> building();
  // The record's status and fields. False when the backend refused or could not be reached.
  boost::asio::awaitable<bool> record(const RecordUpdate& update, RecordFailure on_failure = RecordFailure::logged);
  // Why the publication failed (kept in the build state with the outcome), or nothing: published.
  void publication(const std::optional<std::string>& failure);
  // The one place an outcome is recorded: the lists, in_progress cleared, the file written.
  void finish(BuildOutcome outcome);

 private:
  PortfolioAPI& api_;
  LoopServices* link_;
  BuildState& state_;
  std::filesystem::path state_file_;
  std::string skill_;
  std::string project_id_;
  std::string project_name_;
};

std::string_view record_status_name(RecordStatus status);

}  // namespace quorvane::agent

/*
 * Carries one build's progress to two places: the project's record and log on the backend, and the
 * build state file on disk. begin() marks the skill, set_project() then supplies the id the
 * backend calls need, and finish() settles the outcome. While the id is empty, line(), building()
 * and record() return without sending anything.
 */
#include "agent/pipeline/build_report.hpp"

#include <utility>

#include "agent/backend/portfolio_api.hpp"
#include "agent/home/state.hpp"
#include "agent/loop/service.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"

namespace net = boost::asio;

namespace quorvane::agent {

std::string_view record_status_name(RecordStatus status) {
  return status == RecordStatus::built ? "built" : "failed";
}

BuildReport::BuildReport(PortfolioAPI& api, LoopServices* link, BuildState& state, std::filesystem::path state_file,
                         std::string skill)
    : api_(api), link_(link), state_(state), state_file_(std::move(state_file)), skill_(std::move(skill)) {}

// Saved at once, so a process that dies during the build leaves the skill named in the file.
void BuildReport::begin() {
  state_["in_progress"] = skill_;
  save_state(state_, state_file_);
}

void BuildReport::set_project(std::string id, std::string name) {
  project_id_ = std::move(id);
  project_name_ = std::move(name);
}

net::awaitable<void> BuildReport::line(std::string text) {
  if (!project_id_.empty()) co_await api_.post_log(project_id_, std::move(text));
}

net::awaitable<void> BuildReport::building() {
  if (project_id_.empty()) co_return;
  co_await line("Starting Claude CLI build...");
  if (link_) co_await send_build_stage(*link_, BuildStage::building, skill_, project_name_);
}

net::awaitable<bool> BuildReport::record(const RecordUpdate& update, RecordFailure on_failure) {
  // False here as on a failed update, so a caller that logs only after success stays quiet too.
  if (project_id_.empty()) co_return false;
  Json data = Json::object();
  data["status"] = std::string(record_status_name(update.status));
  if (update.error_message) data["error_message"] = *update.error_message;
  if (update.build_log) data["build_log"] = *update.build_log;
  if (update.github_url) data["github_url"] = *update.github_url;
  std::string error;
  try {
    co_await api_.update(project_id_, std::move(data));
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (on_failure == RecordFailure::logged)
    log::get("portfolio-agent").error("Failed to update portfolio project via API: {}", error);
  co_return false;
}

// Changes the state in memory only. Call it before finish(), whose save puts the publication and
// the outcome on disk together.
void BuildReport::publication(const std::optional<std::string>& failure) {
  record_publication(state_, skill_, failure);
}

void BuildReport::finish(BuildOutcome outcome) {
  // A skill set aside enters neither list, so it stays open for a later pass.
  if (outcome == BuildOutcome::set_aside) state_["in_progress"] = nullptr;
  else record_outcome(state_, skill_, outcome == BuildOutcome::completed);
  save_state(state_, state_file_);
}

}  // namespace quorvane::agent

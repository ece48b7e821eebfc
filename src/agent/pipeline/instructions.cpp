#include "agent/pipeline/instructions.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/backend/portfolio_api.hpp"
#include "agent/home/paths.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/pipeline/publisher.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/child_step.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/isolation/git.hpp"
#include "agent/isolation/publish_scan.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get(COMPONENT); }

struct Entry {
  std::string id;
  std::string name;
  std::string instruction;
};

// The entry's three text members, or why it cannot be used.
std::optional<Entry> read_entry(const Json& entry, std::string& why) {
  if (!entry.is_object()) {
    why = "not an object";
    return std::nullopt;
  }
  Entry out;
  const std::pair<const char*, std::string*> fields[] = {
      {"id", &out.id}, {"name", &out.name}, {"instruction", &out.instruction}};
  for (const auto& [key, field] : fields) {
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
      why = std::string("'") + key + "' is missing or not text";
      return std::nullopt;
    }
    *field = it->get<std::string>();
  }
  return out;
}

Json completed(const char* key, std::string value) {
  Json data = Json::object();
  data["instruction_status"] = "completed";
  data[key] = std::move(value);
  return data;
}

// GitSession refuses a repository the agent did not make; one that is not there at all (the project
// came from elsewhere) is no repository to commit into either.
void check_own_repository(const GitSession& git) {
  std::error_code ec;
  if (fs::symlink_status(git.git_dir(), ec).type() != fs::file_type::directory)
    throw std::runtime_error("the project has no repository of the agent's");
}

// A project left by an earlier version keeps its repository in its own .git. Before any run on it, that
// repository moves where the agent keeps repositories now, out of the build's reach; GitSession then
// checks its configuration as for any other. A link or anything but a directory stays data.
void adopt_project_repository(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(repository_of(dir), ec).type() != fs::file_type::not_found) return;
  if (fs::symlink_status(dir / ".git", ec).type() != fs::file_type::directory) return;
  if (make_repository_home(dir)) return;
  fs::rename(dir / ".git", repository_of(dir), ec);
  if (ec) logger().warning("Cannot move the repository of {} out of the project: {}", dir.string(), ec.message());
}

// An update outside the guarded block: a failure is logged and the pass goes on. True on success.
net::awaitable<bool> update_logged(PortfolioAPI& api, const Entry& entry, Json data) {
  std::string error;
  try {
    co_await api.update(entry.id, std::move(data));
    co_return true;
  } catch (const std::exception& e) {
    error = e.what();
  }
  logger().error("Failed to update instruction status for {}: {}", entry.name, error);
  co_return false;
}

// The guarded block: the tool, then stage, commit and push, then the outcome update. Throws.
net::awaitable<void> apply(PortfolioAPI& api, const Entry& entry, const fs::path& dir,
                           const InstructionOptions& options) {
  CodingRunOptions run_options;
  run_options.tool = options.tool;
  run_options.timeout = options.tool_timeout;
  run_options.max_budget_usd = options.max_budget_usd;
  run_options.max_turns = 30;
  run_options.ledger = RunLedger{options.state_file, "", entry.name, CostStage::instruction};
  adopt_project_repository(dir);
  const CodingRun run = run_coding_cli(dir, entry.instruction, run_options);
  if (run.end == RunEnd::api_unavailable) {
    // The instruction is not to blame: it goes back to the queue, and the agent pauses.
    logger().error("Instruction for {} could not reach the model API: {}", entry.name, run.reason);
    Json back = Json::object();
    back["instruction_status"] = "pending";
    co_await api.update(entry.id, std::move(back));
    throw CodingApiUnavailable(run.reason);
  }
  if (run.end == RunEnd::budget) {
    const std::string line = "Instruction stopped: " + budget_stop_text("per-run", run, run_options);
    logger().error("{} for {}", line, entry.name);
    co_await api.update(entry.id, completed("error_message", line));
    co_return;
  }
  // The tool never finished: reported as a failure of the whole step, as any error there.
  if (run.end == RunEnd::timed_out || run.end == RunEnd::not_found || run.end == RunEnd::not_started)
    throw std::runtime_error(run.start_error.empty() ? run.reason : run.start_error);
  if (run.end != RunEnd::ok) {
    logger().error("Instruction failed for {}: {}", entry.name, run.reason);
    co_await api.update(entry.id, completed("error_message", "Instruction failed: " + run.reason));
    co_return;
  }
  // git runs in the agent's own repository only (never a .git of the project's), and never as the
  // project's files would have it.
  const GitSession git(dir, options.git_timeout);
  check_own_repository(git);
  Json data = completed("build_log", text::last_chars(run.text, 2000));
  // Nothing is staged, committed or pushed when the change holds a secret or is too large.
  if (const auto refused = publish_refusal(git, ScanScope::worktree)) {
    logger().error("Instruction push failed for {}: {}", entry.name, *refused);
    data["error_message"] = "Push failed: " + *refused;
    co_await api.update(entry.id, std::move(data));
    co_return;
  }
  if (const auto failed = commit_all(git, "Apply instruction: " + text::first_chars(entry.instruction, 50),
                                     options.git_timeout)) {
    // Nothing of the change was recorded, so there is nothing of it to push.
    const std::string tail = text::last_chars(failed->result.err, 500);
    data["error_message"] = "Commit failed: " + tail;
    logger().warning("Instruction commit failed for {}: {}", entry.name, tail);
  } else if (const auto refused = publish_refusal(git, ScanScope::commit)) {
    // What the push would send, as git stores it.
    logger().error("Instruction push failed for {}: {}", entry.name, *refused);
    data["error_message"] = "Push failed: " + *refused;
  } else if (const auto push = git.git({"push"}, options.git_timeout); push.exit_code != 0) {
    // The change exists only locally: say so on the record instead of a silent success.
    const std::string tail = text::last_chars(push.err, 500);
    data["error_message"] = "Push failed: " + tail;
    logger().warning("Instruction push failed for {}: {}", entry.name, tail);
  }
  co_await api.update(entry.id, std::move(data));
  logger().info("Instruction completed for {}", entry.name);
}

net::awaitable<void> handle_entry(PortfolioAPI& api, const fs::path& projects_dir, const Json& item,
                                  const InstructionOptions& options) {
  std::string why;
  const auto entry = read_entry(item, why);
  if (!entry) {
    logger().error("Skipping malformed pending instruction: {}", why);
    co_return;
  }
  const fs::path dir = projects_dir / entry->name;
  std::error_code ec;
  if (!is_plain_project_name(entry->name) || !fs::exists(dir, ec)) {
    logger().warning("Project dir not found for instruction: {}", entry->name);
    co_await update_logged(api, *entry, completed("error_message", "Project directory not found: " + entry->name));
    co_return;
  }

  logger().info("Executing instruction for {}: {}", entry->name, text::first_chars(entry->instruction, 100));
  Json in_progress = Json::object();
  in_progress["instruction_status"] = "in_progress";
  if (!co_await update_logged(api, *entry, std::move(in_progress))) co_return;  // the tool does not run

  std::optional<std::string> failure;
  try {
    co_await apply(api, *entry, dir, options);
  } catch (const CodingApiUnavailable&) {
    throw;  // the pass ends: every other entry would meet the same API
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    logger().error("Instruction execution failed for {}: {}", entry->name, *failure);
    co_await update_logged(api, *entry, completed("error_message", *failure));
  }
}

}  // namespace

net::awaitable<void> handle_instructions(PortfolioAPI& api, fs::path projects_dir, InstructionOptions options) {
  Json pending;
  std::optional<std::string> failure;
  try {
    pending = co_await api.pending_instructions();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure && !pending.is_array()) failure = "the reply is not a list";
  if (failure) {
    logger().error("Failed to fetch pending instructions: {}", *failure);
    co_return;
  }
  for (const auto& item : pending) co_await handle_entry(api, projects_dir, item, options);
}

}  // namespace quorvane::agent

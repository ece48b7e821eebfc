#include "agent/instructions.hpp"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/build_runner.hpp"
#include "agent/coding_tool.hpp"
#include "agent/portfolio_api.hpp"
#include "agent/secret_scan.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

log::Logger& logger() { return log::get("portfolio-agent"); }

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

process::Result run_git(const fs::path& dir, std::vector<std::string> argv, process::Duration timeout) {
  process::Options options;
  options.cwd = dir;
  options.timeout = child_timeout(timeout);
  return process::run(argv, options);
}

// A commit that failed although there was something to commit (a hook, no identity). A commit with
// nothing to commit fails too, and is no fault of the instruction.
bool commit_failed(const process::Result& commit, const fs::path& dir, process::Duration timeout) {
  if (commit.exit_code == 0) return false;
  const auto status = run_git(dir, {"git", "status", "--porcelain"}, timeout);
  return status.exit_code != 0 || !status.out.empty();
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
  const auto result = run_coding_tool(
      dir, {"--dangerously-skip-permissions", "--max-turns", "30", "-p", entry.instruction}, child_timeout(options.tool_timeout));
  if (result.exit_code != 0) {
    co_await api.update(entry.id, completed("error_message", "Instruction failed: " + text::last_chars(result.err, 500)));
    co_return;
  }
  if (const auto finding = scan_for_secrets(dir)) {
    // Nothing is staged, committed or pushed; the record says why.
    const std::string text = finding_text(*finding);
    logger().error("Instruction push failed for {}: {}", entry.name, text);
    Json data = completed("build_log", text::last_chars(result.out, 2000));
    data["error_message"] = "Push failed: " + text;
    co_await api.update(entry.id, std::move(data));
    co_return;
  }
  run_git(dir, {"git", "add", "-A"}, options.git_timeout);
  const auto commit = run_git(dir, {"git", "commit", "-m", "Apply instruction: " + text::first_chars(entry.instruction, 50)},
                              options.git_timeout);
  Json data = completed("build_log", text::last_chars(result.out, 2000));
  if (commit_failed(commit, dir, options.git_timeout)) {
    // Nothing of the change was recorded, so there is nothing of it to push.
    const std::string tail = text::last_chars(commit.err, 500);
    data["error_message"] = "Commit failed: " + tail;
    logger().warning("Instruction commit failed for {}: {}", entry.name, tail);
  } else if (const auto push = run_git(dir, {"git", "push"}, options.git_timeout); push.exit_code != 0) {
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

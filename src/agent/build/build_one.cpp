/*
 * Takes one skill from a generated spec to a pushed repository and records the result in the
 * agent's state and at the backend. The order is fixed: spec and name check, registration, then
 * either publishing a directory that already exists or building, testing and pushing a new one.
 * The project id links the backend steps; while it is empty they are skipped and the work goes on
 * locally. BuildState changes in memory only until save writes it to the state file, so an outcome
 * must be recorded before the save that follows.
 */
#include "agent/build/build_one.hpp"

#include <optional>
#include <system_error>
#include <tuple>

#include "agent/backend/portfolio_api.hpp"
#include "agent/backend/spec_generation.hpp"
#include "agent/build/claude_build.hpp"
#include "agent/build/publisher.hpp"
#include "agent/build/test_gate.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/git.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

constexpr std::string_view kSuffix = "-skill";

log::Logger& logger() { return log::get("portfolio-agent"); }

// A missing key and a value of another type both give an empty string, so an optional field cannot
// make the build throw.
std::string text_or_empty(const Json& spec, const char* key) {
  const auto it = spec.find(key);
  return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The separator goes only between items: "C++" and "SQLite" give "C++, SQLite", and a missing
// tech_stack gives an empty string. Elements must be strings.
std::string join_tech(const Json& spec) {
  std::string out;
  const auto it = spec.find("tech_stack");
  if (it == spec.end()) return out;
  for (const auto& t : *it) {
    if (!out.empty()) out += ", ";
    out += t.get<std::string>();
  }
  return out;
}

// Posts one development-log line when the project is known; post_log never fails.
net::awaitable<void> post(PortfolioAPI& api, const std::string& project_id, std::string line) {
  if (!project_id.empty()) co_await api.post_log(project_id, std::move(line));
}

// A failed removal is only a warning, because the outcome no longer depends on the directory by
// then.
void remove_directory(const fs::path& dir, const char* failure_prefix) {
  if (const auto ec = remove_tree(dir)) logger().warning("{}{}", failure_prefix, ec.message());
}

void save(BuildState& state, const BuildContext& context) { save_state(state, context.state_file); }

}  // namespace

std::string project_name_for(const std::string& name) {
  if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return name;
  return name + std::string(kSuffix);
}

// True means the build passed its gate or a leftover directory was handled, even when the push
// gave no address. False means the spec, the build prompt or the build itself failed.
net::awaitable<bool> build_one(anthropic::Client& claude_client, PortfolioAPI& api, std::string skill,
                               BuildState& state, const BuildContext& context) {
  logger().info("=== Building portfolio project for: {} ===", skill);
  state["in_progress"] = skill;
  save(state, context);

  // Spec: every failure here fails the skill before anything reaches the backend.
  Json spec;
  std::string spec_error;
  // Declared outside the try, so that usage filled in before a throw can still be recorded as a
  // failed "spec" cost below.
  ModelUsage spec_usage;
  try {
    spec = co_await generate_project_spec(claude_client, skill, &spec_usage);
    if (spec.is_object() && spec.contains("name") && spec.contains("title"))
      logger().info("Project spec: {} \u2014 {}", spec["name"].is_string() ? spec["name"].get<std::string>() : spec["name"].dump(),
                    spec["title"].is_string() ? spec["title"].get<std::string>() : spec["title"].dump());
    // An empty text means the spec has no fault; the later reads of name and title as strings rely
    // on this.
    spec_error = spec_fault(spec);
  } catch (const std::exception& e) {
    spec_error = e.what();
  }
  if (spec_usage.reported)
    record_cost(context.state_file, skill, "", "spec", spec_usage, spec_usage.duration_ms, spec_error.empty() ? "ok" : "failed");
  std::string name;
  if (spec_error.empty()) {
    name = project_name_for(spec["name"].get<std::string>());
    // Checked after the suffix is added, on the exact name used for the directory: "a/b" has
    // become "a/b-skill" and is refused for its slash. This keeps project_dir directly under
    // projects_dir, which matters because the whole tree is removed at the end.
    if (!is_plain_project_name(name)) spec_error = "project name '" + name + "' is not a single plain path component";
  }
  if (!spec_error.empty()) {
    logger().error("Failed to generate spec for {}: {}", skill, spec_error);
    record_outcome(state, skill, false);
    save(state, context);
    co_return false;
  }
  // The build gets this spec too, so it must carry the same suffixed name as the directory and the
  // backend record.
  spec["name"] = name;
  const std::string title = spec["title"].get<std::string>();
  const std::string description = text_or_empty(spec, "description");

  // Registration: without a project id the build goes on unreported.
  std::string project_id;
  try {
    const auto found = co_await api.lookup(name);
    // A null or empty record counts as not registered and leads to a create, just like a 404.
    if (found && !found->is_null() && !found->empty()) {
      project_id = found->at("id").get<std::string>();
      logger().info("Portfolio project already registered: {}", project_id);
    } else {
      Json body = Json::object();
      body["name"] = name;
      body["title"] = title;
      body["description"] = description;
      body["skill"] = skill;
      body["tech_stack"] = spec.contains("tech_stack") ? spec["tech_stack"] : Json::array();
      body["status"] = "building";
      const Json created = co_await api.create(std::move(body));
      project_id = created.at("id").get<std::string>();
      logger().info("Registered portfolio project: {}", project_id);
    }
  } catch (const std::exception& e) {
    logger().error("Failed to register portfolio project via API: {}", e.what());
    // An empty id is the mark for "unreported" that the steps below test, so a failed lookup or
    // create does not stop the build.
    project_id.clear();
  }

  co_await post(api, project_id, "Spec generated: " + title);
  co_await post(api, project_id, "Tech stack: " + join_tech(spec));

  const fs::path project_dir = fs::absolute(context.projects_dir / name);
  std::error_code exists_error;
  if (fs::exists(project_dir, exists_error)) {
    // A directory left over from an earlier run is published without a build. Its repository may
    // be anything a build left there, so its files are committed into a fresh one first.
    logger().info("Project dir already exists: {}", project_dir.string());
    co_await post(api, project_id, "Project directory exists, pushing to GitHub");
    std::optional<std::string> url;
    // The push happens only when the fresh repository was made; otherwise url stays empty, and the
    // update below leaves out github_url.
    if (reinit_git_repo(project_dir, title)) url = push_to_github(project_dir, name, description);
    // Recorded and saved before the backend is told, so a failing update cannot lose the outcome.
    record_outcome(state, skill, true);
    save(state, context);
    if (!project_id.empty()) {
      try {
        Json update = Json::object();
        update["status"] = "built";
        if (url) update["github_url"] = *url;
        co_await api.update(project_id, std::move(update));
        co_await api.post_log(project_id, "Pushed to GitHub: " + url.value_or("None"));
      } catch (const std::exception&) {
        // The record keeps its status; the skill is already recorded.
      }
    }
    remove_directory(project_dir, "Project directory cleanup failed (non-fatal): ");
    co_return true;
  }

  // Tested only now because a leftover directory is published without needing a prompt. The
  // project may already be registered, so its record has to be set to "failed" as well.
  if (const auto fault = build_prompt_fault(spec); !fault.empty()) {
    logger().error("Failed to generate spec for {}: {}", skill, fault);
    if (!project_id.empty()) {
      try {
        Json update = Json::object();
        update["status"] = "failed";
        update["error_message"] = fault;
        co_await api.update(project_id, std::move(update));
      } catch (const std::exception& e) {
        logger().error("Failed to update portfolio project via API: {}", e.what());
      }
    }
    record_outcome(state, skill, false);
    save(state, context);
    co_return false;
  }

  if (!project_id.empty()) {
    co_await api.post_log(project_id, "Starting Claude CLI build...");
    Json detail = Json::object();
    detail["skill"] = skill;
    detail["project"] = name;
    detail["phase"] = "building";
    std::string busy = "busy", task = "portfolio_build";
    co_await context.send_status(busy, task, std::move(detail));
  }

  // The repository exists before the build, so it is the agent's own; the build may read it only.
  // Then the build, the project's own tests and repair rounds as publish_gate says.
  bool success = false;
  std::string build_log;
  // A directory that cannot be made is reported by the build runner.
  std::error_code dir_error;
  fs::create_directories(project_dir, dir_error);
  const auto init_error = dir_error ? std::nullopt : create_git_repo(project_dir);
  if (init_error) {
    build_log = "Git init failed: " + *init_error;
    logger().error("{}", build_log);
  } else {
    std::tie(success, build_log) =
        co_await build_and_test(api, project_id, project_dir, spec, skill, context.state_file, gate_settings());
  }

  if (success) {
    co_await post(api, project_id, "Build completed, initializing git repo");
    // A failed init, add or commit publishes nothing: the record says "built" without an address.
    std::optional<std::string> url;
    if (init_git_repo(project_dir, title)) {
      co_await post(api, project_id, "Pushing to GitHub...");
      url = push_to_github(project_dir, name, description);
    }
    if (!project_id.empty()) {
      try {
        Json update = Json::object();
        update["status"] = "built";
        // Only the tail is sent, since the end of a log tells how the build finished: a log of
        // 8000 characters loses its first 3000.
        update["build_log"] = text::last_chars(build_log, 5000);
        if (url) update["github_url"] = *url;
        co_await api.update(project_id, std::move(update));
        co_await api.post_log(project_id, "Published to GitHub: " + url.value_or("None"));
      } catch (const std::exception& e) {
        logger().error("Failed to update portfolio project via API: {}", e.what());
      }
    }
    state["completed"].push_back(skill);
    logger().info("SUCCESS: {} built for skill '{}'", name, skill);
    remove_directory(project_dir, "Project directory cleanup failed (non-fatal): ");
  } else {
    if (!project_id.empty()) {
      try {
        // Posted before the update because post_log never fails, so this line is sent even if the
        // update then throws.
        co_await api.post_log(project_id, "Build FAILED: " + text::last_chars(build_log, 500));
        Json update = Json::object();
        update["status"] = "failed";
        update["error_message"] = text::last_chars(build_log, 2000);
        update["build_log"] = text::last_chars(build_log, 5000);
        co_await api.update(project_id, std::move(update));
      } catch (const std::exception& e) {
        logger().error("Failed to update portfolio project via API: {}", e.what());
      }
    }
    state["failed"].push_back(skill);
    logger().error("FAILED: Could not build project for skill '{}'", skill);
    // The directory may be absent here, since the step that creates it can itself be what failed.
    if (fs::exists(project_dir, exists_error)) remove_directory(project_dir, "Failed project cleanup failed (non-fatal): ");
  }
  // Cleared only after the directory is gone; the save below also writes the completed or failed
  // entry added above.
  state["in_progress"] = nullptr;
  save(state, context);
  co_return success;
}

}  // namespace quorvane::agent

#include "agent/pipeline/build_one.hpp"

#include <optional>
#include <system_error>
#include <utility>

#include "agent/backend/portfolio_api.hpp"
#include "agent/spec/spec_generation.hpp"
#include "agent/home/paths.hpp"
#include "agent/pipeline/build_report.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/pipeline/gate_settings.hpp"
#include "agent/pipeline/publisher.hpp"
#include "agent/pipeline/test_gate.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/git.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

constexpr std::string_view kSuffix = "-skill";

log::Logger& logger() { return log::get(COMPONENT); }

std::string text_or_empty(const Json& spec, const char* key) {
  const auto it = spec.find(key);
  return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

void remove_directory(const fs::path& dir, const char* failure_prefix) {
  if (const auto ec = remove_tree(dir)) logger().warning("{}{}", failure_prefix, ec.message());
  if (const auto ec = remove_git_dir(dir)) logger().warning("{}{}", failure_prefix, ec.message());
}

// What the stages share once the project description has named it.
struct Project {
  std::string skill;
  Json spec;
  std::string name;
  std::string title;
  std::string description;
  fs::path dir;
};

// The generated project description, checked and priced: every failure here fails the skill before
// anything reaches the backend.
net::awaitable<std::optional<Project>> generate_spec(anthropic::Client& claude_client, const std::string& skill,
                                                     const BuildContext& context) {
  Json spec;
  std::string spec_error;
  ModelUsage spec_usage;
  try {
    spec = co_await generate_project_spec(claude_client, skill, &spec_usage);
    if (spec.is_object() && spec.contains("name") && spec.contains("title"))
      logger().info("Project spec: {} \u2014 {}", spec["name"].is_string() ? spec["name"].get<std::string>() : spec["name"].dump(),
                    spec["title"].is_string() ? spec["title"].get<std::string>() : spec["title"].dump());
    spec_error = spec_fault(spec);
  } catch (const std::exception& e) {
    spec_error = e.what();
  }
  if (spec_usage.reported)
    record_cost(context.state_file, skill, "", CostStage::spec, spec_usage, spec_usage.duration_ms,
                spec_error.empty() ? RunEnd::ok : RunEnd::failed);
  std::string name;
  if (spec_error.empty()) {
    name = context.pinned_name.empty() ? project_name_for(spec["name"].get<std::string>()) : context.pinned_name;
    if (!is_plain_project_name(name)) spec_error = "project name '" + name + "' is not a single plain path component";
  }
  if (!spec_error.empty()) {
    logger().error("Failed to generate spec for {}: {}", skill, spec_error);
    co_return std::nullopt;
  }
  spec["name"] = name;
  Project project;
  project.skill = skill;
  project.name = name;
  project.title = spec["title"].get<std::string>();
  project.description = text_or_empty(spec, "description");
  project.dir = fs::absolute(context.projects_dir / name);
  project.spec = std::move(spec);
  co_return project;
}

// The project's record on the backend, found by name or created; none when the backend fails.
net::awaitable<std::string> register_project(PortfolioAPI& api, const Project& project) {
  try {
    const auto found = co_await api.lookup(project.name);
    if (found && !found->is_null() && !found->empty()) {
      std::string id = found->at("id").get<std::string>();
      logger().info("Portfolio project already registered: {}", id);
      co_return id;
    }
    Json body = Json::object();
    body["name"] = project.name;
    body["title"] = project.title;
    body["description"] = project.description;
    body["skill"] = project.skill;
    body["tech_stack"] = project.spec.contains("tech_stack") ? project.spec["tech_stack"] : Json::array();
    body["status"] = "building";
    const Json created = co_await api.create(std::move(body));
    std::string id = created.at("id").get<std::string>();
    logger().info("Registered portfolio project: {}", id);
    co_return id;
  } catch (const std::exception& e) {
    logger().error("Failed to register portfolio project via API: {}", e.what());
  }
  co_return std::string();
}

// The fence of a shared skill list, asked before anything is published. Refused: the skill is
// another instance's now, so the directory goes and nothing is published or recorded here.
bool may_publish(const Project& project, BuildReport& report, const BuildContext& context) {
  if (!context.fence || context.fence(project.name)) return true;
  logger().warning("Not publishing {}: this instance no longer holds the skill '{}'", project.name, project.skill);
  remove_directory(project.dir, "Project directory cleanup failed (non-fatal): ");
  report.finish(BuildOutcome::set_aside);
  return false;
}

// Why nothing was published when the files could not be committed (the log has git's words).
const char* const kNotCommitted = "Git init failed: the project's files could not be committed (see the agent log)";

void tell_published(const BuildContext& context, const std::optional<std::string>& url) {
  if (context.published) context.published(url);
}

bool lease_lost(const BuildContext& context) { return context.lost && context.lost(); }

// Another name for a project whose repository name is taken outside the list: "x-skill" -> "x-2-skill".
std::string other_name(const std::string& name, int n) {
  if (name.ends_with(kSuffix))
    return name.substr(0, name.size() - kSuffix.size()) + "-" + std::to_string(n) + std::string(kSuffix);
  return name + "-" + std::to_string(n);
}

// Pushes the committed project. A repository of its name that this agent may not push over (made
// outside the shared list) is left alone: the publication moves to another name, fenced again.
PublishResult publish_project(Project& project, const BuildContext& context) {
  const auto existing = context.may_overwrite ? ExistingRepository::overwrite : ExistingRepository::keep;
  auto published = publish_to_github(project.dir, project.name, project.description, {}, existing);
  for (int n = 2; !published.url && published.exists && context.rename && n <= 4 && !lease_lost(context); ++n) {
    const std::string name = other_name(project.name, n);
    if (!is_plain_project_name(name) || !context.rename(project.name, name)) continue;
    const fs::path dir = project.dir.parent_path() / name;
    std::error_code ec;
    fs::rename(project.dir, dir, ec);
    // The agent's repository of the project, kept beside the projects, moves with it.
    if (!ec) fs::rename(repository_of(project.dir), repository_of(dir), ec);
    if (ec) {
      logger().error("Cannot move {} to {}: {}", project.dir.string(), dir.string(), ec.message());
      break;
    }
    logger().warning("A repository named {} exists outside the shared list: publishing as {}", project.name, name);
    project.name = name;
    project.dir = dir;
    published = publish_to_github(project.dir, project.name, project.description, {}, ExistingRepository::keep);
  }
  return published;
}

// A directory left over from an earlier run is published without a build. Its repository may be
// anything a build left there, so its files are committed into a fresh one first.
net::awaitable<void> publish_leftover(BuildReport& report, Project project, const BuildContext& context) {
  logger().info("Project dir already exists: {}", project.dir.string());
  co_await report.line("Project directory exists, pushing to GitHub");
  PublishResult published{std::nullopt, kNotCommitted};
  if (reinit_git_repo(project.dir, project.title)) published = publish_project(project, context);
  const std::optional<std::string> url = published.url;
  tell_published(context, url);
  report.publication(url ? std::nullopt : std::optional<std::string>(published.failure));
  report.finish(BuildOutcome::completed);
  // The record keeps its status when the update fails; the skill is already recorded. Named first: GCC 12
  // mishandles a temporary of a coroutine's argument list.
  const RecordUpdate built{RecordStatus::built, std::nullopt, std::nullopt, url};
  const bool recorded = co_await report.record(built, RecordFailure::quiet);
  if (recorded)
    co_await report.line("Pushed to GitHub: " + url.value_or("None"));
  remove_directory(project.dir, "Project directory cleanup failed (non-fatal): ");
}

// A project description without a usable build prompt: the record says why.
net::awaitable<void> report_unbuildable(BuildReport& report, const Project& project, const std::string& fault) {
  logger().error("Failed to generate spec for {}: {}", project.skill, fault);
  const RecordUpdate failed{RecordStatus::failed, fault, std::nullopt, std::nullopt};
  co_await report.record(failed);
}

// The repository exists before the build, so it is the agent's own; the build may read it only.
// Then the build, the project's own tests and repair rounds as publish_gate says.
net::awaitable<GateVerdict> build_project(BuildReport& report, const Project& project, const BuildContext& context) {
  co_await report.building();
  // A directory that cannot be made is reported by the build runner.
  std::error_code dir_error;
  fs::create_directories(project.dir, dir_error);
  const auto init_error = dir_error ? std::nullopt : create_git_repo(project.dir);
  if (init_error) {
    std::string build_log = "Git init failed: " + *init_error;
    logger().error("{}", build_log);
    co_return GateVerdict{false, std::move(build_log)};
  }
  co_return co_await build_and_test(report, project.dir, project.spec, context.state_file, gate_settings(),
                                    context.tool);
}

// A built project is committed and pushed; a failed one is reported with the end of its log.
// The directory goes either way.
net::awaitable<void> publish_or_report(BuildReport& report, Project project, const GateVerdict& verdict,
                                       const BuildContext& context) {
  const std::string& build_log = verdict.log;
  if (verdict.publish) {
    co_await report.line("Build completed, initializing git repo");
    // A failed init, add or commit publishes nothing: the record says "built" without an address.
    PublishResult published{std::nullopt, kNotCommitted};
    if (init_git_repo(project.dir, project.title)) {
      co_await report.line("Pushing to GitHub...");
      published = publish_project(project, context);
    }
    if (lease_lost(context)) {
      // Stopped mid-publication (another holder, or the local deadline): nothing is recorded here.
      remove_directory(project.dir, "Project directory cleanup failed (non-fatal): ");
      co_return;
    }
    const std::optional<std::string> url = published.url;
    tell_published(context, url);
    report.publication(url ? std::nullopt : std::optional<std::string>(published.failure));
    const RecordUpdate built{RecordStatus::built, std::nullopt, text::last_chars(build_log, 5000), url};
    const bool recorded = co_await report.record(built);
    if (recorded)
      co_await report.line("Published to GitHub: " + url.value_or("None"));
    logger().info("SUCCESS: {} built for skill '{}'", project.name, project.skill);
    remove_directory(project.dir, "Project directory cleanup failed (non-fatal): ");
    co_return;
  }
  co_await report.line("Build FAILED: " + text::last_chars(build_log, 500));
  const RecordUpdate failed{RecordStatus::failed, text::last_chars(build_log, 2000),
                            text::last_chars(build_log, 5000), std::nullopt};
  co_await report.record(failed);
  logger().error("FAILED: Could not build project for skill '{}'", project.skill);
  std::error_code exists_error;
  if (fs::exists(project.dir, exists_error)) remove_directory(project.dir, "Failed project cleanup failed (non-fatal): ");
}

}  // namespace

std::string project_name_for(const std::string& name) {
  if (name.size() >= kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return name;
  return name + std::string(kSuffix);
}

net::awaitable<bool> build_one(anthropic::Client& claude_client, PortfolioAPI& api, std::string skill,
                               BuildState& state, const BuildContext& context) {
  logger().info("=== Building portfolio project for: {} ===", skill);
  BuildReport report(api, context.link, state, context.state_file, skill);
  report.begin();

  auto project = co_await generate_spec(claude_client, skill, context);
  if (!project) {
    report.finish(BuildOutcome::failed);
    co_return false;
  }
  if (context.reserve) {
    // The name is the skill's from now on, before any coding run: a clash costs no build.
    const auto reserved = context.reserve(project->name);
    if (!reserved) {
      logger().warning("Not building '{}': no repository name could be reserved for it", skill);
      report.finish(BuildOutcome::set_aside);
      co_return false;
    }
    if (*reserved != project->name) {
      project->name = *reserved;
      project->spec["name"] = *reserved;
      project->dir = fs::absolute(context.projects_dir / *reserved);
    }
  }
  // Named first: GCC 12 mishandles a temporary passed by value into a coroutine.
  std::string id = co_await register_project(api, *project);
  report.set_project(std::move(id), project->name);
  co_await report.line("Spec generated: " + project->title);
  co_await report.line("Tech stack: " + join_tech(project->spec));

  std::error_code exists_error;
  if (fs::exists(project->dir, exists_error)) {
    if (!may_publish(*project, report, context)) co_return false;
    co_await publish_leftover(report, *project, context);
    co_return true;
  }
  if (const auto fault = build_prompt_fault(project->spec); !fault.empty()) {
    co_await report_unbuildable(report, *project, fault);
    report.finish(BuildOutcome::failed);
    co_return false;
  }
  GateVerdict verdict;
  std::optional<std::string> api_down;
  try {
    verdict = co_await build_project(report, *project, context);
  } catch (const CodingApiUnavailable& e) {
    api_down = e.what();
  }
  if (api_down) {
    // Not the project's failure: nothing is published or recorded, the skill waits for the next try.
    co_await report.line("Build paused: the model API is unavailable: " + *api_down);
    remove_directory(project->dir, "Project directory cleanup failed (non-fatal): ");
    report.finish(BuildOutcome::set_aside);
    throw CodingApiUnavailable(*api_down);
  }
  if (lease_lost(context)) {
    // The run was stopped because the skill is no longer this instance's: not the project's failure,
    // and nothing of it is reported, recorded or published.
    logger().warning("Build of {} stopped: this instance no longer holds the skill '{}'", project->name, skill);
    remove_directory(project->dir, "Project directory cleanup failed (non-fatal): ");
    report.finish(BuildOutcome::set_aside);
    co_return false;
  }
  if (verdict.publish && !may_publish(*project, report, context)) co_return false;
  co_await publish_or_report(report, *project, verdict, context);
  if (lease_lost(context)) {
    report.finish(BuildOutcome::set_aside);
    co_return false;
  }
  report.finish(verdict.publish ? BuildOutcome::completed : BuildOutcome::failed);
  co_return verdict.publish;
}

}  // namespace quorvane::agent

/*
 * Collects the state of one agent directory into a StatusReport and prints it as text or JSON.
 * read_status gathers everything first: the lock tells whether an agent runs, skill.md gives the
 * order, the saved state gives each skill's standing, and the ledger and pause record add costs
 * and waits. Later steps depend on the running flag, because an in-progress record means a build
 * under way with a live agent and an interrupted one without. print_status writes to out only once
 * the reading has succeeded.
 */
#include "agent/ops/status.hpp"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "agent/costs/budget.hpp"
#include "agent/costs/clock.hpp"
#include "agent/home/instance_lock.hpp"
#include "agent/home/skills.hpp"
#include "agent/home/state.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace fs = std::filesystem;
namespace {

// get throws on an entry that is not a string; print_status turns that into an error line and exit
// status 1.
std::set<std::string, std::less<>> text_set(const Json& list) {
  std::set<std::string, std::less<>> out;
  for (const auto& s : list) out.insert(s.get<std::string>());
  return out;
}

std::string tokens(const CostFigures& f) {
  return fmt::format("{} in, {} out, {} cache read, {} cache write", f.input_tokens, f.output_tokens,
                     f.cache_read_tokens, f.cache_creation_tokens);
}

void print_costs(const CostSummary& costs, const fs::path& ledger, std::ostream& out) {
  if (costs.skills.empty()) {
    out << fmt::format("Costs: none recorded in {}\n", ledger.string());
    return;
  }
  out << fmt::format("Costs (from {}; today is {} UTC):\n", ledger.string(), costs.day);
  out << fmt::format("  {:<30} {:>10} {:>10}  {}\n", "skill", "today", "all time", "tokens (all time)");
  for (const auto& [skill, f] : costs.skills)
    out << fmt::format("  {:<30} {:>10} {:>10}  {}\n", skill.empty() ? "(instructions)" : skill, dollars(f.today_usd), dollars(f.all_time_usd), tokens(f));
  out << fmt::format("  {:<30} {:>10} {:>10}  {}\n", "total", dollars(costs.total.today_usd),
                     dollars(costs.total.all_time_usd), tokens(costs.total));
}

// A reason on one line of bounded length: gh and git write several.
std::string one_line(const std::string& text) {
  std::string out;
  // Blank lines vanish and the rest is joined: 'push failed', an empty line and 'no access' become
  // 'push failed / no access'.
  for (const auto& line : text::split_lines(text)) {
    const std::string trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += " / ";
    out += trimmed;
  }
  return text::first_chars(out, 300);
}

}  // namespace

StatusReport read_status(const Paths& paths) {
  StatusReport report;
  const LockHolder holder = probe_lock(lock_file_for(paths.state_file));
  report.agent_running = holder.held;
  report.agent_pid = holder.pid;

  const auto skills = load_skills(paths.skill_file);
  std::error_code ec;
  report.state_file_exists = fs::exists(paths.state_file, ec);
  const BuildState state = load_state(paths.state_file);
  const auto completed = text_set(state["completed"]);
  const auto failed = text_set(state["failed"]);
  const std::string in_progress = state["in_progress"].is_string() ? state["in_progress"].get<std::string>() : "";

  std::set<std::string, std::less<>> listed;
  for (const auto& skill : skills) {
    // A skill listed twice is reported once, at its first place, so the counts are not inflated.
    if (!listed.insert(skill).second) continue;
    // The order settles records that overlap: a skill both completed and in progress shows as
    // completed, and one found nowhere is pending.
    std::string s = completed.contains(skill) ? "completed"
                    : failed.contains(skill)  ? "failed"
                    : skill == in_progress    ? "in progress"
                                              : "pending";
    std::optional<std::string> unpublished;
    if (s == "completed") unpublished = publication_failure(state, skill);
    report.skills.push_back({skill, std::move(s), std::move(unpublished)});
  }
  // A running agent is building in_progress now, so its next skill is the one after; a stopped agent
  // takes the interrupted one up again first.
  for (const auto& e : report.skills) {
    // With A completed, B in progress and C pending, next is C while an agent runs and B when none
    // does. With nothing left to build, next stays unset.
    if (e.state == "pending" || (e.state == "in progress" && !report.agent_running)) {
      report.next = e.skill;
      break;
    }
  }
  // Finds records whose skill no longer stands in skill.md under that name. Completed comes before
  // failed, and a name in both is added once.
  for (const auto* list : {&state["completed"], &state["failed"]})
    for (const auto& s : *list) {
      const auto& skill = s.get<std::string>();
      if (!listed.contains(skill) &&
          std::find(report.unlisted.begin(), report.unlisted.end(), skill) == report.unlisted.end())
        report.unlisted.push_back(skill);
    }

  // "Today" is the UTC day, so the daily figures turn over at midnight UTC, not local midnight.
  report.costs = summarize_costs(read_ledger(ledger_file_for(paths.state_file)), utc_day(utc_now()));
  // A pause counts only while an agent runs and its end lies ahead; a record left by a stopped
  // agent, or past its time, would announce a wait nobody is keeping.
  if (report.agent_running)
    if (auto pause = read_pause_record(pause_file_for(paths.state_file)); pause && utc_now() < pause->until)
      report.pause = std::move(pause);

  // A missing projects directory leaves the list empty. The names are sorted because
  // directory_iterator gives no set order.
  if (fs::is_directory(paths.projects_dir, ec)) {
    for (const auto& entry : fs::directory_iterator(paths.projects_dir, ec))
      if (entry.is_directory(ec)) report.leftover.push_back(entry.path().filename().string());
    std::sort(report.leftover.begin(), report.leftover.end());
  }
  return report;
}

Json StatusReport::to_json(const Paths& paths) const {
  Json j = Json::object();
  j["agent_dir"] = paths.base_dir.string();
  j["skill_file"] = paths.skill_file.string();
  j["state_file"] = paths.state_file.string();
  j["agent_running"] = agent_running;
  // A missing pid, next skill or pause is written as null, so its key is still there for a reader;
  // "unpublished" appears only on entries that have it.
  j["agent_pid"] = agent_pid ? Json(*agent_pid) : Json(nullptr);
  Json list = Json::array();
  for (const auto& e : skills) {
    Json entry{{"skill", e.skill}, {"state", e.state}};
    if (e.unpublished) entry["unpublished"] = *e.unpublished;
    list.push_back(std::move(entry));
  }
  j["skills"] = list;
  j["next_skill"] = next ? Json(*next) : Json(nullptr);
  j["leftover_projects"] = leftover;
  j["unlisted"] = unlisted;
  j["costs"] = costs.to_json();
  j["build_pause"] = pause ? Json{{"reason", pause->reason}, {"until", utc_timestamp(pause->until)}} : Json(nullptr);
  return j;
}

int print_status(const Paths& paths, bool json, std::ostream& out, std::ostream& err, bool skills) {
  StatusReport report;
  try {
    report = read_status(paths);
  } catch (const std::exception& e) {
    err << "portfolio-agent: " << e.what() << "\n";
    return 1;
  }
  if (json) {
    Json doc = report.to_json(paths);
    // to_json writes the skill keys regardless, so they are removed here when the states belong to
    // the shared list.
    if (!skills) {
      doc.erase("skills");
      doc.erase("next_skill");
    }
    out << json::dump_indented(doc) << "\n";
    return 0;
  }
  std::map<std::string, int> counts;
  // operator[] creates a zero for a state no skill has, so the summary line below can read all
  // four.
  for (const auto& e : report.skills) ++counts[e.state];
  out << fmt::format("Agent directory: {}\n", paths.base_dir.string());
  out << (report.agent_running
              ? fmt::format("Agent: running (pid {})\n", report.agent_pid ? std::to_string(*report.agent_pid) : "unknown")
              : std::string("Agent: not running\n"));
  if (skills)
    out << fmt::format("Skills: {} in {}: {} completed, {} failed, {} in progress, {} pending\n", report.skills.size(),
                       paths.skill_file.string(), counts["completed"], counts["failed"], counts["in progress"],
                       counts["pending"]);
  else
    out << fmt::format("Skills: {} in {}; their states are the shared list's, below\n", report.skills.size(),
                       paths.skill_file.string());
  // substr(11, 5) takes hour and minute, which relies on a timestamp laid out like
  // 2031-05-06T14:20:00, giving 14:20.
  if (report.pause)
    out << fmt::format("Builds paused: {}; next try at {} UTC\n", report.pause->reason,
                       utc_timestamp(report.pause->until).substr(11, 5));
  if (!report.state_file_exists) out << fmt::format("State: {} does not exist yet\n", paths.state_file.string());
  // The empty vector suppresses the list when skills is false; the conditional yields a temporary,
  // which the loop keeps alive.
  for (const auto& e : skills ? report.skills : std::vector<StatusReport::Entry>{}) {
    std::string note;
    // The two notes never meet: the first needs "in progress", and read_status sets unpublished
    // only for "completed".
    if (e.state == "in progress" && !report.agent_running) note = " (interrupted: built again at the next start)";
    if (e.unpublished) note = " (built, not published: " + one_line(*e.unpublished) + ")";
    out << fmt::format("  {:<12} {}{}\n", e.state, e.skill, note);
  }
  if (skills) out << (report.next ? fmt::format("Next skill: {}\n", *report.next) : std::string("Next skill: none\n"));
  if (report.leftover.empty()) {
    out << "Left-over project directories: none\n";
  } else {
    out << fmt::format("Left-over project directories in {}:\n", paths.projects_dir.string());
    for (const auto& d : report.leftover) out << "  " << d << "\n";
  }
  if (!report.unlisted.empty()) {
    out << "Recorded in state.json but no longer in skill.md:\n";
    for (const auto& s : report.unlisted) out << "  " << s << "\n";
  }
  print_costs(report.costs, ledger_file_for(paths.state_file), out);
  return 0;
}

}  // namespace quorvane::agent

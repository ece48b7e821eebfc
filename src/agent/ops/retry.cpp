/*
 * Returns recorded skills to pending by editing the saved build state. Pending is not a list of
 * its own: a skill found in neither completed nor failed is still to be built, so taking it out of
 * both is the core of the move. The steps keep a fixed order: check who owns the directory, take
 * the lock, load, check the names, change, save, and only then report success.
 */
#include "agent/ops/retry.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "agent/home/instance_lock.hpp"
#include "agent/home/skills.hpp"

namespace quorvane::agent {
namespace {

bool contains(const Json& list, const std::string& skill) {
  return std::any_of(list.begin(), list.end(), [&](const Json& s) { return s == skill; });
}

// Removes every occurrence; the remaining entries keep their order.
void remove_all(Json& list, const std::string& skill) {
  Json kept = Json::array();
  for (const auto& s : list)
    if (s != skill) kept.push_back(s);
  list = std::move(kept);
}

}  // namespace

int retry_skills(const Paths& paths, const std::vector<std::string>& skills, bool all_failed, std::ostream& out,
                 std::ostream& err) {
  try {
    // Files written by another user (root, say) could not be replaced by the service afterwards.
    struct stat dir {};
    // Root is refused too unless it owns the directory. If stat fails there is no owner to
    // compare, and the check is passed over.
    if (::stat(paths.base_dir.c_str(), &dir) == 0 && dir.st_uid != ::geteuid()) {
      const passwd* owner = ::getpwuid(dir.st_uid);
      err << fmt::format("portfolio-agent: run --retry as the owner of {}: sudo -u {} -H {} ...\n",
                         paths.base_dir.string(), owner ? owner->pw_name : std::to_string(dir.st_uid),
                         (paths.base_dir / "portfolio-agent").string());
      return 1;
    }
    // Held until the save is done, so that no agent starts on the old state meanwhile.
    const auto lock = InstanceLock::try_acquire(lock_file_for(paths.state_file));
    if (!lock) {
      const LockHolder holder = probe_lock(lock_file_for(paths.state_file));
      err << fmt::format(
          "portfolio-agent: an agent is running in {} (pid {}): stop the service first "
          "(systemctl stop portfolio-agent), then retry; nothing was changed\n",
          paths.base_dir.string(), holder.pid ? std::to_string(*holder.pid) : "unknown");
      return 1;
    }
    // Loaded only under the lock, so the save below cannot overwrite a change an agent made in
    // between.
    BuildState state = load_state(paths.state_file);
    std::vector<std::string> chosen = skills;
    if (all_failed) {
      for (const auto& s : state["failed"]) {
        const std::string skill = s.get<std::string>();
        // Keeps a skill that is both named and failed, or listed twice as failed, from being added
        // again.
        if (std::find(chosen.begin(), chosen.end(), skill) == chosen.end()) chosen.push_back(skill);
      }
      if (chosen.empty()) {
        out << "No failed skills to retry.\n";
        return 0;
      }
    }
    // The names are checked before the first change: with one good and one misspelt name, neither
    // is moved.
    std::vector<std::string> unknown;
    for (const auto& skill : chosen)
      if (!contains(state["failed"], skill) && !contains(state["completed"], skill)) unknown.push_back(skill);
    if (!unknown.empty()) {
      for (const auto& skill : unknown)
        err << fmt::format("portfolio-agent: \"{}\" is neither failed nor completed in {}\n", skill,
                           paths.state_file.string());
      err << "portfolio-agent: nothing was changed (give skills exactly as --status lists them)\n";
      return 1;
    }
    // Both lists are cleared, since a name left in either would still count as completed or
    // failed.
    for (const auto& skill : chosen) {
      remove_all(state["failed"], skill);
      remove_all(state["completed"], skill);
      record_publication(state, skill, std::nullopt);
    }
    // If the save throws, no "Back to pending" line has been printed and the exit status is 1.
    save_state(state, paths.state_file);
    for (const auto& skill : chosen) out << fmt::format("Back to pending: {}\n", skill);
    out << "The agent builds them in skill.md order when it next starts.\n";
    return 0;
  } catch (const std::exception& e) {
    err << "portfolio-agent: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace quorvane::agent

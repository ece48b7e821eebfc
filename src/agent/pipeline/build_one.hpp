// build_one: one skill from spec to published repository, with every stage reported to the backend and
// on the link, the local directory removed, and the outcome recorded in the build state.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/spec/spec_reply.hpp"
#include "agent/home/skills.hpp"
#include "agent/home/state.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::anthropic {
class Client;
}

namespace quorvane::agent {

class LoopServices;
class PortfolioAPI;

// Where a build works and how it reports on the agent link.
struct BuildContext {
  std::filesystem::path projects_dir;
  std::filesystem::path state_file;
  CodingToolSetup tool;  // the sandbox every build and test run goes in
  // Told the build's stage for the link and the service status; may be null.
  LoopServices* link = nullptr;
  // Set when instances share the skill list. fence is asked with the repository name before anything
  // is published; false means this instance no longer holds the skill: nothing is published and
  // nothing recorded. published is told the repository's address, or none.
  std::function<bool(const std::string& repo_name)> fence;
  std::function<void(const std::optional<std::string>& url)> published;
  // A repository name an earlier holder of the skill pinned; used instead of the generated one.
  std::string pinned_name;
  // Set with a shared list. reserve is asked right after the project description, before the coding
  // run: the name to build under (another when that one is another skill's), or none: nothing is
  // built. rename moves a fenced publication to another name when a repository of its own name
  // exists outside the list. lost tells that the lease is gone: nothing is published or recorded.
  std::function<std::optional<std::string>(const std::string& wanted)> reserve;
  std::function<bool(const std::string& from, const std::string& to)> rename;
  std::function<bool()> lost;
  // Whether a repository of the project's name that exists already may be pushed over.
  bool may_overwrite = true;
};

// Returns true when the skill ends up completed, false when it ends up failed. Throws
// CodingApiUnavailable when the coding CLI found the model API refusing its key or out of reach: the
// skill is then neither, its directory is gone, and it is built again on a later pass.
boost::asio::awaitable<bool> build_one(anthropic::Client& claude_client, PortfolioAPI& api, std::string skill,
                                       BuildState& state, const BuildContext& context);

// The name with "-skill" appended unless it already ends with it.
std::string project_name_for(const std::string& name);

}  // namespace quorvane::agent

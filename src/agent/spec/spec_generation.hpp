// Project spec generation: turns one skill into a ProjectSpec, from the built-in override table or
// from one Messages API request that may carry a few live marketplace listings as inspiration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agent/spec/spec_reply.hpp"
#include "agent/costs/model_usage.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::anthropic {
class Client;
}

namespace quorvane::agent {

// name, title, description, tech_stack, build_prompt (and whatever else the model sent).
using ProjectSpec = Json;

// The model that writes specs; its requests are priced at SONNET_4_PRICES.
extern const char* const MODEL;
extern const std::string SYSTEM_PROMPT;
// Skill name (exact match) to a complete spec.
extern const std::map<std::string, ProjectSpec> SKILL_OVERRIDES;
// The marketplace's public name in the user message.
extern const char* const MARKETPLACE_NAME;

struct ContextProject {
  std::string title;
  std::string description;  // at most 1000 characters
  std::vector<std::string> skills;
};

// The user message for the skill, with the listings (if any) as inspiration.
std::string build_user_message(const std::string& skill, const std::vector<ContextProject>& projects);

// The project spec for `skill`; raises on every failure, never returns a partial record. When `usage`
// is given it receives what the model request cost at MODEL's list prices (reported only when a reply
// arrived), also when the reply then fails.
boost::asio::awaitable<ProjectSpec> generate_project_spec(anthropic::Client& client, std::string skill,
                                                          ModelUsage* usage = nullptr);

// Live marketplace listings for the skill; an empty list without a token or on any failure.
// `timeout` bounds each network step.
boost::asio::awaitable<std::vector<ContextProject>> fetch_projects_for_context(
    std::string skill, int limit = 5, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quorvane::agent

#include "agent/spec/spec_generation.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "agent/costs/pricing.hpp"
#include "agent/home/paths.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/freelancer/base_url.hpp"
#include "quorvane/http/client.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::agent {
namespace {

namespace net = boost::asio;

log::Logger& logger() {
  return log::get(COMPONENT);
}

std::string join_lines(std::initializer_list<const char*> lines) {
  std::string out;
  bool first = true;
  for (const char* line : lines) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::map<std::string, ProjectSpec> make_overrides() {
  ProjectSpec php = Json::object();
  php["name"] = "php-webterminal-skill";
  php["title"] = "PHP Web Terminal \u2014 Browser-Based Linux Shell";
  php["description"] =
      "A PHP-powered web interface that provides a fully interactive Linux terminal in the browser using "
      "WebSockets. Features real-time command execution, output streaming, session persistence, and a "
      "responsive "
      "xterm.js frontend.";
  php["tech_stack"] = Json::array({"PHP", "WebSockets", "xterm.js", "HTML5", "CSS3", "JavaScript"});
  php["build_prompt"] = join_lines({
      "Build a PHP web application that provides an interactive Linux terminal in the browser.",
      "",
      "Requirements:",
      "- Backend: PHP with Ratchet WebSocket server for real-time bidirectional communication",
      "- Frontend: xterm.js terminal emulator in the browser, connected via WebSocket",
      "- The user types commands in the browser terminal, PHP spawns a bash process (proc_open), pipes "
      "stdin/stdout/stderr, and streams output back to the browser in real-time",
      "- Support interactive commands, colors (ANSI escape codes), and resizing",
      "- Include a simple authentication page (hardcoded user/pass is fine for demo)",
      "- Dark terminal theme, responsive layout, connection status indicator",
      "- Include a composer.json with Ratchet dependency",
      "- Provide two entry points: 1) `php server.php` to start the WebSocket server, 2) open index.html in "
      "browser to connect",
      "- Add basic security: sanitize commands, configurable allowed commands list, session timeout after 10 "
      "minutes idle",
      "",
      "File structure:",
      "- server.php (WebSocket server using Ratchet)",
      "- src/TerminalSession.php (manages bash process per connection)",
      "- src/Auth.php (simple auth check)",
      "- public/index.html (login + terminal UI)",
      "- public/css/terminal.css",
      "- public/js/terminal.js (xterm.js setup + WebSocket client)",
      "- composer.json",
      "- README.md",
      "",
      "Test: install composer dependencies, start the WebSocket server, verify it accepts connections and "
      "can "
      "execute basic commands like ls, pwd, echo.",
  });
  return {{"PHP", php}};
}

void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

std::string string_member(const Json& object, const char* key) {
  if (!object.contains(key) || object[key].is_null()) return "";
  return object[key].get<std::string>();  // a value of another type is an error of the reply
}

}  // namespace

const char* const MODEL = "claude-sonnet-4-20250514";
const char* const MARKETPLACE_NAME = "Freelancer.com";

const std::string SYSTEM_PROMPT = join_lines({
    "You are a portfolio project generator. Given a technical skill and real freelance project listings, "
    "generate "
    "a practical MVP demo that proves proficiency in that skill. The project should look like something a "
    "client "
    "would actually pay for \u2014 inspired by the real projects provided.",
    "",
    "The project must be:",
    "- Buildable in under 30 minutes by an AI coding agent",
    "- Self-contained, no external API keys or paid services",
    "- A working MVP, not a tutorial \u2014 it should feel like a real deliverable",
    "- Impressive enough to showcase in a portfolio to win similar projects",
    "",
    "Respond in JSON format with these fields:",
    "- \"name\": short project name (kebab-case, MUST end with \"-skill\", e.g. \"fastapi-todo-skill\")",
    "- \"title\": human-readable title",
    "- \"description\": 2-3 sentence description for the portfolio",
    "- \"tech_stack\": list of technologies used",
    "- \"build_prompt\": detailed prompt for an AI coding agent to build the project. Include specific "
    "requirements, file structure, and what to test. The agent will have access to bash, file read/write. "
    "Keep it "
    "focused \u2014 one main feature, well-implemented.",
    "",
    "Return ONLY valid JSON, nothing else.",
});

const std::map<std::string, ProjectSpec> SKILL_OVERRIDES = make_overrides();

std::string build_user_message(const std::string& skill, const std::vector<ContextProject>& projects) {
  std::string message = "Generate a portfolio demo project for the skill: " + skill;
  if (projects.empty()) return message;
  message += "\n\nHere are real ";
  message += MARKETPLACE_NAME;
  message += " projects that clients have posted for this skill:\n\n";
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& project = projects[i];
    if (i > 0) message += "\n\n";
    std::string skills;
    for (std::size_t k = 0; k < project.skills.size(); ++k) skills += (k > 0 ? ", " : "") + project.skills[k];
    if (project.skills.empty()) skills = "N/A";
    message += fmt::format("{}. \"{}\"\n   Skills: {}\n   Description: {}", i + 1, project.title, skills,
                           text::first_chars(project.description, 500));
  }
  message +=
      "\n\nUse these as inspiration \u2014 pick the most interesting/common pattern you see and build an MVP "
      "that "
      "demonstrates you could deliver this kind of work. The demo should feel like a real deliverable, not a "
      "toy "
      "example.";
  return message;
}

net::awaitable<ProjectSpec> generate_project_spec(anthropic::Client& client, std::string skill, ModelUsage* usage) {
  if (auto found = SKILL_OVERRIDES.find(skill); found != SKILL_OVERRIDES.end()) {
    logger().info("Using hardcoded spec override for '{}'", skill);
    co_return found->second;
  }
  const auto projects = co_await fetch_projects_for_context(skill);

  Json params = Json::object();
  params["model"] = MODEL;
  params["max_tokens"] = 2048;
  params["system"] = SYSTEM_PROMPT;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = build_user_message(skill, projects);
  params["messages"] = Json::array({message});

  const auto started = std::chrono::steady_clock::now();
  const Json reply = co_await client.create_message(std::move(params));
  if (usage) {
    *usage = messages_usage(reply, SONNET_4_PRICES);
    usage->duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  }
  if (!reply.is_object() || !reply.contains("content") || !reply["content"].is_array() ||
      reply["content"].empty()) {
    throw std::runtime_error("model reply has no content");
  }
  const Json& block = reply["content"][0];
  if (!block.is_object() || !block.contains("text") || !block["text"].is_string()) {
    throw std::runtime_error("model reply's first content block has no text");
  }
  co_return parse_spec_text(text::trim(block["text"].get<std::string>()));
}

net::awaitable<std::vector<ContextProject>> fetch_projects_for_context(std::string skill, int limit,
                                                                       std::chrono::milliseconds timeout) {
  const char* token = std::getenv("FREELANCER_API_TOKEN");
  if (token == nullptr || *token == '\0') co_return std::vector<ContextProject>{};

  std::vector<ContextProject> projects;
  std::string failure;
  try {
    http::Request request;
    request.url = freelancer::freelancer_api_root() + "/projects/0.1/projects/active/";
    request.headers.emplace_back("Freelancer-OAuth-V1", token);
    request.query = {{"query", skill},
                     {"limit", std::to_string(limit)},
                     {"full_description", "true"},
                     {"job_details", "true"}};
    request.timeout = timeout;
    const auto response = co_await http::fetch(std::move(request));
    if (response.status != 200) co_return std::vector<ContextProject>{};

    const Json body = response.json();
    require(body.is_object(), "the reply is not an object");
    const Json result = body.contains("result") ? body.at("result") : Json::object();
    require(result.is_object(), "'result' is not an object");
    const Json list = result.contains("projects") ? result.at("projects") : Json::array();
    require(list.is_array(), "'projects' is not a list");
    for (const auto& item : list) {
      require(item.is_object(), "a project is not an object");
      ContextProject project;
      project.title = string_member(item, "title");
      project.description = text::first_chars(string_member(item, "description"), 1000);
      if (item.contains("jobs") && !item.at("jobs").is_null()) {
        require(item.at("jobs").is_array(), "a project's 'jobs' is not a list");
        for (const auto& job : item.at("jobs")) {
          require(job.is_object(), "a job is not an object");
          project.skills.push_back(string_member(job, "name"));
        }
      }
      projects.push_back(std::move(project));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    logger().warning("Freelancer API failed for '{}': {}", skill, failure);
    co_return std::vector<ContextProject>{};
  }
  co_return projects;
}

}  // namespace quorvane::agent

/*
 * Runs several local services in one object: a projects backend, a model API, a marketplace
 * search, a telemetry intake and a status page share one HTTP server, next to a WebSocket server
 * and a GitHub API. A request enters through handle, which turns exceptions into error responses,
 * and route picks the service by path. The services record their activity in the counters and
 * deques of Impl, and projects in the store; state joins these with the WebSocket traffic into the
 * JSON that the page polls. parse_envelope and spec_for_skill depend on their arguments alone.
 */
#include "stack.hpp"

#include <cctype>
#include <deque>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "fakes/http/http_server.hpp"
#include "fakes/ws/ws_server.hpp"
#include "github_api.hpp"
#include "quorvane/log/log.hpp"
#include "scripted_model.hpp"
#include "store.hpp"

namespace quorvane::devstack {
namespace {

namespace net = boost::asio;
using fakes::HttpRequest;
using fakes::HttpResponse;

// Bounds both the development log held in memory and the live log that link_state returns; the
// page shows a shorter tail of each.
constexpr std::size_t kKeptLogLines = 500;
constexpr std::size_t kKeptTransactions = 50;
// messages compares this with the start of the user text and takes the skill from what follows, so
// the trailing space is part of the match.
constexpr std::string_view kSkillPrefix = "Generate a portfolio demo project for the skill: ";

HttpResponse detail(unsigned status, std::string_view text) {
  return HttpResponse::json(status, Json{{"detail", text}});
}

// Plus and hash signs become words, so that C, C++ and C# stay apart as c, cplusplus and csharp. A
// run of other characters becomes one hyphen, as in Node.js to node-js. Hyphens at either end are
// dropped, and a text with nothing usable gives project.
std::string slug(std::string_view text) {
  std::string out;
  // std::isalnum is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII, hence the unsigned char.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(std::tolower(c));
    } else if (c == '+') {
      out += "plus";
    } else if (c == '#') {
      out += "sharp";
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "project" : out;
}

// The text of the first user message, whether sent as a string or as content blocks.
std::optional<std::string> first_user_text(const Json& body) {
  // Unlike user_prompt this returns a single block, reminders included, and moves on to the next
  // user message when one has no text block.
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  for (const auto& message : body["messages"]) {
    if (!message.is_object() || message.value("role", "") != "user" || !message.contains("content")) continue;
    const auto& content = message["content"];
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array())
      for (const auto& block : content)
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string())
          return block["text"].get<std::string>();
  }
  return std::nullopt;
}

// Absent fields become empty strings, null or an empty object, so readers of the summary find the
// same keys each time. A trace that is not an object is treated like an absent one.
Json summarise_transaction(const Json& payload) {
  Json trace = Json::object();
  if (payload.contains("contexts") && payload["contexts"].is_object() && payload["contexts"].contains("trace"))
    trace = payload["contexts"]["trace"];
  return Json{{"transaction", payload.value("transaction", "")},
              {"op", trace.is_object() ? trace.value("op", "") : ""},
              {"status", trace.is_object() ? trace.value("status", "") : ""},
              {"start_timestamp", payload.value("start_timestamp", Json())},
              {"timestamp", payload.value("timestamp", Json())},
              {"tags", payload.value("tags", Json::object())}};
}

void write_ca(const std::string& path, const std::string& pem) {
  std::ofstream out(path, std::ios::trunc);
  out << pem;
  // Flushing before the check brings out write errors that would otherwise surface in the
  // destructor, which reports nothing. A file that could not be opened fails here too, and the
  // exception stops the construction of the Stack.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// Members are initialised in the order of their declaration, not of the initialiser list: options
// must stay first because the store and the GitHub API are built from it.
struct Stack::Impl {
  Impl(net::io_context& io, StackOptions opts)
      : options(std::move(opts)),
        store(options.database_url.empty() ? make_memory_store() : make_database_store(options.database_url)),
        link(io.get_executor()),
        http(io, [this](const HttpRequest& req) { return handle(req); }),
        github(io, GithubApiOptions{options.github_token, options.remotes}) {
    // The certificate comes from github, so it is written once that member exists, and the file is
    // in place before the constructor returns.
    if (!options.github_ca_file.empty()) write_ca(options.github_ca_file, github.ca_pem());
    fakes::WsBehaviour behaviour;
    behaviour.expected_key = options.agent_key;
    link.set_behaviour(behaviour);
  }

  // The request is taken by value because an asio coroutine starts suspended, and a reference
  // might outlive the caller's object. route has no suspension point, so a request is worked
  // through in one go.
  net::awaitable<HttpResponse> handle(HttpRequest req) {
    HttpResponse response;
    // A StoreError brings its own status, a JSON error means bad input and gives 400, and other
    // exceptions are logged and answered with a 500 that hides the cause. The general handler has
    // to come last, since it would catch the others too.
    try {
      response = route(req);
    } catch (const StoreError& e) {
      response = detail(e.status(), e.what());
    } catch (const Json::exception& e) {
      response = detail(400, std::string("malformed JSON: ") + e.what());
    } catch (const std::exception& e) {
      log::get("devstack").error("{} {} failed: {}", req.method, req.path, e.what());
      response = detail(500, "internal error");
    }
    co_return response;
  }

  HttpResponse route(const HttpRequest& req) {
    const std::string& path = req.path;
    // /api/v1 is 7 characters long, so the rest keeps its slash: /api/v1/heartbeat becomes
    // /heartbeat. This test comes before the envelope pattern, which would also match
    // /api/v1/envelope.
    if (path.rfind("/api/v1/", 0) == 0) return backend(req, path.substr(7));
    if (path == "/v1/messages") return messages(req);
    if (path == "/v1/messages/count_tokens") return count_tokens(req);
    // The coding CLI's first call: a greeting that only needs an answer.
    if (req.method == "GET" && path == "/api/hello") return HttpResponse::json(200, Json{{"message", "hello"}});
    if (path == "/api/projects/0.1/projects/active/") return marketplace(req);
    // Static, so the pattern is compiled once. The final slash is optional; /api/1/envelope/ is
    // where the DSN from sentry_dsn leads.
    static const std::regex envelope_path("^/api/([^/]+)/envelope/?$");
    if (std::smatch m; std::regex_match(path, m, envelope_path)) return envelope(req);
    if (req.method == "GET" && (path == "/" || path == "/index.html")) {
      HttpResponse page = HttpResponse::text(200, STATUS_PAGE);
      page.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
      return page;
    }
    if (req.method == "GET" && path == "/api/devstack/state") return HttpResponse::json(200, state());
    // The coding CLI's streamed requests refused as with a revoked key, whatever key they carry (the
    // agent adds its own on their way): {"revoked": true|false}.
    if (req.method == "POST" && path == "/api/devstack/coding-key") {
      const Json body = req.json();
      // A body that is not an object or lacks revoked switches the refusal off again. messages
      // reads the flag, count_tokens does not.
      coding_key_revoked = body.is_object() && body.value("revoked", false);
      return HttpResponse::json(200, Json{{"revoked", coding_key_revoked}});
    }
    return detail(404, "Not Found");
  }

  // The projects backend; `rest` is the path after "/api/v1".
  HttpResponse backend(const HttpRequest& req, const std::string& rest) {
    // An absent header reads as an empty string, so without the second test a stack with no
    // configured key would accept requests that carry none. The model key and the marketplace
    // token are checked in the same way.
    if (req.header("X-Agent-Key").value_or("") != options.agent_key || options.agent_key.empty()) {
      ++refused;
      return detail(401, "Invalid agent key");
    }
    const std::string& m = req.method;
    if (m == "POST" && rest == "/heartbeat") {
      const Json body = req.json();
      const std::string component = body.is_object() ? body.value("component", "") : "";
      if (component.empty()) return detail(422, "'component' is required");
      store->heartbeat(component, component);
      return HttpResponse::json(200, Json{{"ok", true}});
    }
    if (m == "GET" && rest == "/portfolio/lookup") {
      // The optional separates a missing parameter, answered with 422, from a name the store does
      // not find, answered with 404. If name is given twice, the last one counts.
      std::optional<std::string> name;
      for (const auto& [k, v] : req.params())
        if (k == "name") name = v;
      if (!name) return detail(422, "'name' is required");
      auto found = store->lookup(*name);
      return found ? HttpResponse::json(200, *found) : detail(404, "Portfolio project not found");
    }
    if (m == "GET" && rest == "/portfolio/pending-instructions")
      return HttpResponse::json(200, store->pending_instructions());
    if (m == "GET" && rest == "/portfolio") return HttpResponse::json(200, store->projects());
    if (m == "POST" && rest == "/portfolio") return HttpResponse::json(201, store->create(req.json()));
    if (m == "POST" && rest == "/portfolio/instructions") return queue_instruction(req.json());

    static const std::regex one("^/portfolio/([^/]+)$");
    static const std::regex log_line("^/portfolio/([^/]+)/log$");
    std::smatch match;
    if (m == "PATCH" && std::regex_match(rest, match, one)) {
      auto updated = store->update(match[1], req.json());
      return updated ? HttpResponse::json(200, *updated) : detail(404, "Portfolio project not found");
    }
    if (m == "POST" && std::regex_match(rest, match, log_line)) {
      const Json body = req.json();
      if (!body.is_object() || !body.contains("message") || !body["message"].is_string())
        return detail(422, "'message' is required");
      std::string project;
      // Log entries carry the project's name, so the id from the path is looked up here. An empty
      // name then serves as the sign that no project has that id.
      for (const auto& p : store->projects())
        if (p["id"] == match[1].str()) project = p["name"];
      if (project.empty()) return detail(404, "Portfolio project not found");
      dev_log.push_back(Json{{"time", utc_now()}, {"project", project}, {"message", body["message"]}});
      trim(dev_log, kKeptLogLines);
      return HttpResponse::json(200, Json{{"ok", true}});
    }
    return detail(404, "Not Found");
  }

  // Queues a modification instruction for a project named by `name` (or `id`).
  HttpResponse queue_instruction(const Json& body) {
    if (!body.is_object() || !body.contains("instruction") || !body["instruction"].is_string() ||
        body["instruction"].get<std::string>().empty())
      return detail(422, "'instruction' is required");
    // An id takes precedence and skips the lookup; the name is consulted only without one.
    std::string id = body.value("id", "");
    if (id.empty()) {
      auto found = store->lookup(body.value("name", ""));
      if (!found) return detail(404, "Portfolio project not found");
      id = (*found)["id"];
    }
    // The status and the cleared error go into the same update as the instruction, so a new
    // instruction does not appear next to the error of an earlier one.
    auto updated = store->update(id, Json{{"instruction", body["instruction"]}, {"instruction_status", "pending"},
                                          {"error_message", nullptr}});
    return updated ? HttpResponse::json(200, *updated) : detail(404, "Portfolio project not found");
  }

  // The key as the Messages API checks it; nothing when it is the stack's model key.
  std::optional<HttpResponse> refused_model_key(const HttpRequest& req) {
    if (req.header("x-api-key").value_or("") == options.model_key && !options.model_key.empty()) return std::nullopt;
    ++refused;
    return HttpResponse::json(
        401, Json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
  }

  // Token counting, which costs nothing: what a pre-flight proves the key with. Not a model request.
  HttpResponse count_tokens(const HttpRequest& req) {
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    if (auto refusal = refused_model_key(req)) return *refusal;
    const Json body = req.json();
    if (!body.is_object() || !body.contains("messages")) return invalid_request("messages: Field required");
    if (!body.contains("model") || !body["model"].is_string()) return invalid_request("model: Field required");
    const auto text = first_user_text(body).value_or("");
    // A rough estimate of four bytes to a token, from the first user text alone and never 0: 100
    // bytes give 26, no text gives 1.
    return HttpResponse::json(200, Json{{"input_tokens", text.size() / 4 + 1}});
  }

  HttpResponse messages(const HttpRequest& req) {
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    if (auto refusal = refused_model_key(req)) return *refusal;
    const Json body = req.json();
    if (!body.is_object()) return invalid_request("the request body is not an object");
    // Counted after the key check but before the revoked check, so a request refused for a revoked
    // key raises both model_requests and refused. The count also numbers the ids: the first is
    // msg_devstack_000001.
    ++model_requests;
    const std::string id = fmt::format("msg_devstack_{:06d}", model_requests);
    const std::string model = body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    auto text = first_user_text(body);
    const bool streamed = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
    if (streamed && coding_key_revoked) {
      ++refused;
      return HttpResponse::json(
          401, Json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
    }
    // A streamed request with the same opening words is not taken here and goes to the scripted
    // model.
    if (text && text->rfind(kSkillPrefix, 0) == 0 && !streamed) {
      std::string skill = text->substr(kSkillPrefix.size());
      // The skill ends at the line break. Without one, find returns npos and substr keeps the
      // whole text.
      skill = skill.substr(0, skill.find('\n'));
      const std::string spec = json::dump_indented(spec_for_skill(skill));
      return HttpResponse::json(
          200, Json{{"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", Json::array({Json{{"type", "text"}, {"text", "```json\n" + spec + "\n```"}}})},
                    {"stop_reason", "end_turn"},
                    {"stop_sequence", nullptr},
                    {"usage", {{"input_tokens", text->size() / 4 + 1}, {"output_tokens", spec.size() / 4 + 1}}}});
    }
    // One reply feeds both forms, so a streamed and a plain answer to the same request carry the
    // same content. The stream is built in full beforehand and handed over as one body.
    const ModelReply reply = scripted_reply(body);
    if (!streamed) return HttpResponse::json(200, message_body(reply, id, model));
    HttpResponse stream;
    stream.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}, {"Cache-Control", "no-cache"}};
    stream.body = event_stream(reply, id, model);
    return stream;
  }

  // The Messages API nests its error object, unlike the flat body that detail builds, so clients
  // of that API can read the type and message where they expect them.
  static HttpResponse invalid_request(std::string_view message) {
    return HttpResponse::json(
        400, Json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}});
  }

  HttpResponse marketplace(const HttpRequest& req) {
    if (req.method != "GET") return detail(405, "Method Not Allowed");
    if (req.header("Freelancer-OAuth-V1").value_or("") != options.marketplace_token ||
        options.marketplace_token.empty()) {
      ++refused;
      return HttpResponse::json(401, Json{{"status", "error"}, {"message", "Invalid OAuth token"},
                                          {"error_code", "AUTHENTICATION_ERROR"}});
    }
    // The query is set into fixed texts: Python gives the title Python dashboard for a small
    // online shop. The same two projects come back whatever the query, and total_count must be
    // kept equal to their number.
    std::string query;
    for (const auto& [k, v] : req.params())
      if (k == "query") query = v;
    ++marketplace_requests;
    Json projects = Json::array();
    projects.push_back(Json{{"id", 1},
                            {"title", query + " dashboard for a small online shop"},
                            {"description", "We need a tidy " + query +
                                                " tool that imports our orders from CSV and shows daily totals."},
                            {"jobs", Json::array({Json{{"name", query}}, Json{{"name", "Data Processing"}}})}});
    projects.push_back(Json{{"id", 2},
                            {"title", "Automate our weekly report with " + query},
                            {"description", "Looking for a developer to script our weekly report end to end."},
                            {"jobs", Json::array({Json{{"name", query}}})}});
    return HttpResponse::json(200, Json{{"status", "success"}, {"result", {{"projects", projects}, {"total_count", 2}}}});
  }

  HttpResponse envelope(const HttpRequest& req) {
    if (req.method != "POST") return detail(405, "Method Not Allowed");
    const std::string auth = req.header("X-Sentry-Auth").value_or("");
    // The header can hold several fields, so the key is searched for within it. With an empty
    // configured key the search would be for sentry_key= alone, which a header with some other key
    // also contains, so that case is refused first.
    if (options.sentry_key.empty() || auth.find("sentry_key=" + options.sentry_key) == std::string::npos) {
      ++refused;
      return detail(401, "bad sentry_key");
    }
    Json items;
    // Caught here because handle would answer the invalid_argument of parse_envelope with 500,
    // while a malformed envelope is the sender's error and gets 400. It is not counted in
    // envelopes either.
    try {
      items = parse_envelope(req.body);
    } catch (const std::exception& e) {
      return detail(400, e.what());
    }
    ++envelopes;
    for (const auto& item : items) {
      // A payload is there only if it parsed as JSON; parse_envelope keeps others under raw. Items
      // of further types are accepted and ignored.
      if (item.value("type", "") == "transaction" && item.contains("payload")) {
        transactions.push_back(summarise_transaction(item["payload"]));
        trim(transactions, kKeptTransactions);
      } else if (item.value("type", "") == "event") {
        ++events;
      }
    }
    return HttpResponse::json(200, Json{{"id", nullptr}});
  }

  static void trim(std::deque<Json>& q, std::size_t keep) {
    while (q.size() > keep) q.pop_front();
  }

  // Replays the texts recorded by the WebSocket server on each call instead of keeping a running
  // picture. Later messages overwrite earlier ones, so status, task and detail come from the last
  // status message, while statuses lists them all. Texts that are not JSON objects are passed
  // over.
  Json link_state() const {
    Json out{{"connected", link.open_connections() > 0}, {"connections", link.connections()},
             {"attempts", link.tcp_accepts()},
             {"instance_id", nullptr}, {"status", nullptr}, {"task", nullptr}, {"detail", nullptr}};
    const auto handshakes = link.handshakes();
    // After a reconnection the newest handshake names the instance; before the first one the value
    // stays null.
    if (!handshakes.empty()) out["instance_id"] = handshakes.back().instance_id;
    Json counts = Json::object();
    Json logs = Json::array();
    Json statuses = Json::array();
    for (const auto& text : link.texts()) {
      Json message;
      try {
        message = json::parse(text);
      } catch (const std::exception&) {
        continue;
      }
      if (!message.is_object()) continue;
      const std::string type = message.value("type", "");
      // Messages are tallied by type: one status and two logs give status 1 and log 2.
      counts[type] = counts.value(type, 0) + 1;
      const Json data = message.value("data", Json::object());
      if (type == "status" && data.is_object()) {
        out["status"] = data.value("status", Json());
        out["task"] = data.value("task", Json());
        out["detail"] = data.value("detail", Json());
        statuses.push_back(Json{{"time", message.value("timestamp", "")}, {"status", out["status"]},
                                {"task", out["task"]}, {"detail", out["detail"]}});
      } else if (type == "log" && data.is_object()) {
        logs.push_back(Json{{"time", message.value("timestamp", "")}, {"level", data.value("level", "")},
                            {"message", data.value("message", "")}});
      }
    }
    out["messages"] = counts;
    out["statuses"] = statuses;
    // Keeps the newest lines: of 620, the first 120 are erased. Without the size test the iterator
    // arithmetic would reach before the start of a short log.
    if (logs.size() > kKeptLogLines) logs.erase(logs.begin(), logs.end() - kKeptLogLines);
    out["log"] = logs;
    return out;
  }

  // The status page reads these keys by name, so renaming one here means changing its script too.
  // The result is a copy and does not follow later changes.
  Json state() const {
    return Json{{"link", link_state()},
                {"projects", store->projects()},
                {"development_log", Json(std::vector<Json>(dev_log.begin(), dev_log.end()))},
                {"heartbeats", store->heartbeats()},
                {"transactions", Json(std::vector<Json>(transactions.begin(), transactions.end()))},
                {"counts",
                 {{"model_requests", model_requests},
                  {"marketplace_requests", marketplace_requests},
                  {"envelopes", envelopes},
                  {"error_events", events},
                  {"refused", refused}}},
                {"storage", options.database_url.empty() ? "memory" : "database"},
                {"github", github.state()}};
  }

  StackOptions options;
  std::unique_ptr<Store> store;
  fakes::WsServer link;
  // Its callback holds the address of this Impl, so the object must stay where it was built; Stack
  // keeps it behind a pointer.
  fakes::HttpServer http;
  GithubApi github;
  // Both deques live in memory and are cut after an addition, oldest first. They start empty with
  // each Stack, even when the projects come from a database.
  std::deque<Json> dev_log;
  std::deque<Json> transactions;
  std::size_t model_requests = 0;
  std::size_t marketplace_requests = 0;
  std::size_t envelopes = 0;
  std::size_t events = 0;
  // Raised by the backend, model, marketplace and telemetry services alike on a bad key, and by
  // messages for a revoked one, so it does not tell which of them refused.
  std::size_t refused = 0;
  bool coding_key_revoked = false;
};

Stack::Stack(net::io_context& io, StackOptions options) : impl_(std::make_unique<Impl>(io, std::move(options))) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Stack::~Stack() = default;

std::string Stack::url() const { return impl_->http.url(); }
std::string Stack::link_url() const { return impl_->link.base_url(); }
std::string Stack::marketplace_url() const { return url() + "/api"; }
// The key stands in the user part and 1 is the project, so a Sentry client posts to
// /api/1/envelope/ on the shared HTTP server and sends the key that envelope checks.
std::string Stack::sentry_dsn() const {
  return fmt::format("http://{}@127.0.0.1:{}/1", impl_->options.sentry_key, impl_->http.port());
}

// Gives one NAME=value per line. Arguments are matched to names by position, with url() filling
// three places, so a new name needs its value at the same point in the list. SSL_CERT_FILE is left
// out, not set empty, when no certificate file is configured.
std::string Stack::agent_environment() const {
  const auto& o = impl_->options;
  return fmt::format(
      "PROJECTS_API_URL={}\nAGENT_API_KEY={}\nWS_URL={}\nANTHROPIC_BASE_URL={}\nANTHROPIC_API_KEY={}\n"
      "QUORVANE_FREELANCER_API_ROOT={}\nFREELANCER_API_TOKEN={}\nSENTRY_DSN={}\nDEVSTACK_URL={}\n",
      url(), o.agent_key, link_url(), url(), o.model_key, marketplace_url(), o.marketplace_token, sentry_dsn(),
      url()) +
         // The real gh, pointed at the GitHub API stand-in as at a GitHub Enterprise server.
         fmt::format("GH_HOST={}\nGH_ENTERPRISE_TOKEN={}\n{}", github_host(), o.github_token,
                     o.github_ca_file.empty() ? std::string() : "SSL_CERT_FILE=" + o.github_ca_file + "\n");
}

std::string Stack::github_host() const { return impl_->github.host(); }
const std::string& Stack::github_ca_pem() const { return impl_->github.ca_pem(); }

Json Stack::state() const { return impl_->state(); }

// For C++ the name is cplusplus-starter-skill. The prompt describes the word-frequency program
// that scripted_reply writes, and its first line is the part build_or_apply_command would keep as
// the summary. Its fixed wording has none of the phrases that select another script, and edits
// have to keep it so.
Json spec_for_skill(const std::string& skill) {
  const std::string name = slug(skill) + "-starter-skill";
  const std::string title = skill + " Starter — Word Frequency Command-Line Tool";
  const std::string prompt = fmt::format(
      "Build a small command-line program that demonstrates {0}: it reads text from standard input and prints "
      "each word with the number of times it occurs, most frequent first.\n"
      "\n"
      "Requirements:\n"
      "- One program, runnable from the project root, with no network access and no paid services\n"
      "- A test that feeds a known text and checks the counts\n"
      "- A README with how to run the program and the test\n"
      "- A .gitignore for the usual build and editor files\n"
      "\n"
      "Test: run the test and make sure it passes.",
      skill);
  return Json{{"name", name},
              {"title", title},
              {"description", fmt::format("A compact {} demonstration: a word-frequency tool with its own test, "
                                          "built and published end to end by the portfolio agent.",
                                          skill)},
              {"tech_stack", Json::array({skill, "POSIX shell"})},
              {"build_prompt", prompt}};
}

// Reads a header line, then items made of a header line and a payload. pos marks the next unread
// byte and never passes the end, so a body of one line gives an empty array. Bad headers throw,
// but a payload that is not JSON does not.
Json parse_envelope(const std::string& body) {
  std::size_t pos = body.find('\n');
  if (pos == std::string::npos) pos = body.size();
  const Json header = json::parse(std::string_view(body).substr(0, pos));
  if (!header.is_object()) throw std::invalid_argument("envelope header is not an object");
  Json items = Json::array();
  pos = pos < body.size() ? pos + 1 : pos;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string::npos) end = body.size();
    if (end == pos) {  // blank line between items
      ++pos;
      continue;
    }
    Json item = json::parse(std::string_view(body).substr(pos, end - pos));
    if (!item.is_object() || !item.contains("type")) throw std::invalid_argument("item header without a type");
    pos = end < body.size() ? end + 1 : end;
    std::string payload;
    // A stated length lets a payload contain line breaks; without one it ends at the next. With
    // the lines {}, {"type":"event","length":2} and {}, each ended by a line break, the item
    // header starts at byte 3, its payload at 31, and pos finishes at 34, the size of the body.
    if (item.contains("length")) {
      const auto length = item["length"].get<std::size_t>();
      // Comparing with the bytes left avoids the sum pos + length, which could wrap around for a
      // huge length. pos is at most body.size(), so the subtraction cannot.
      if (length > body.size() - pos) throw std::invalid_argument("item longer than the envelope");
      payload = body.substr(pos, length);
      pos += length;
      if (pos < body.size() && body[pos] == '\n') ++pos;
    } else {
      std::size_t stop = body.find('\n', pos);
      if (stop == std::string::npos) stop = body.size();
      payload = body.substr(pos, stop - pos);
      pos = stop < body.size() ? stop + 1 : stop;
    }
    try {
      // A payload that does not parse is kept as text under raw, so one such item does not cost
      // the others in the envelope.
      item["payload"] = json::parse(payload);
    } catch (const Json::exception&) {
      item["raw"] = payload;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace quorvane::devstack

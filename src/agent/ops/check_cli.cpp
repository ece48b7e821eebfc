#include "agent/ops/check_cli.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/costs/ledger.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "quorvane/coding_cli_versions.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace quorvane::agent {
namespace {

using tcp = net::ip::tcp;
using Verdict = CheckResult::Verdict;

// What each stand-in port answers every request for a message with.
enum class ApiMode { reply, costly, refused };

constexpr const char* kPrompt = "Say hello and nothing else.";
constexpr const char* kReply = "Hello from the check.";
constexpr double kContractBudgetUsd = 0.0001;
constexpr std::int64_t kTurnInputTokens = 1234;

Json usage_for(ApiMode mode) {
  if (mode == ApiMode::costly)
    return {{"input_tokens", 1000000}, {"output_tokens", 200000}, {"cache_read_input_tokens", 300000},
            {"cache_creation_input_tokens", 50000}};
  return {{"input_tokens", kTurnInputTokens}, {"output_tokens", 56}, {"cache_read_input_tokens", 900},
          {"cache_creation_input_tokens", 78}};
}

std::string event(const char* name, const Json& data) { return fmt::format("event: {}\ndata: {}\n\n", name, data.dump()); }

// One text reply as the Messages API streams it.
std::string event_stream(Json message, const Json& usage) {
  message["content"] = Json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  Json first_usage = usage;
  first_usage["output_tokens"] = 1;
  message["usage"] = first_usage;
  std::string out = event("message_start", {{"type", "message_start"}, {"message", message}});
  out += event("content_block_start",
               {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  out += event("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", kReply}}}});
  out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  out += event("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", usage}});
  out += event("message_stop", {{"type", "message_stop"}});
  return out;
}

http::response<http::string_body> answer(ApiMode mode, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  const auto json_reply = [&](http::status status, const Json& body) {
    res.result(status);
    res.set(http::field::content_type, "application/json");
    res.body() = body.dump();
  };
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  if (mode == ApiMode::refused) {
    json_reply(http::status::unauthorized,
               {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
    res.set("x-should-retry", "false");
  } else if (req.method() == http::verb::post && path == "/v1/messages") {
    Json body;
    try {
      body = json::parse(req.body());
    } catch (const std::exception&) {
    }
    const std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                                  ? body["model"].get<std::string>()
                                  : std::string("claude-check");
    Json message{{"id", "msg_check"}, {"type", "message"}, {"role", "assistant"}, {"model", model}};
    const bool streamed = body.is_object() && body.contains("stream") && body["stream"].is_boolean() &&
                          body["stream"].get<bool>();
    if (streamed) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/event-stream");
      res.set(http::field::cache_control, "no-cache");
      res.body() = event_stream(message, usage_for(mode));
    } else {
      message["content"] = Json::array({{{"type", "text"}, {"text", kReply}}});
      message["stop_reason"] = "end_turn";
      message["stop_sequence"] = nullptr;
      message["usage"] = usage_for(mode);
      json_reply(http::status::ok, message);
    }
  } else {
    // Whatever else a version asks first (a greeting, say) only needs an answer.
    json_reply(http::status::ok, Json::object());
  }
  if (req.method() == http::verb::head) res.body().clear();
  res.prepare_payload();
  return res;
}

net::awaitable<void> serve(tcp::socket socket, ApiMode mode) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    stream.expires_after(CLI_CONTRACT_TIMEOUT);
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{64} << 20);  // a request holds the whole system prompt and the tools
    co_await http::async_read(stream, buffer, parser, net::use_awaitable);
    auto res = answer(mode, parser.get());
    co_await http::async_write(stream, res, net::use_awaitable);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception&) {
    // A client that went away: nothing to answer.
  }
}

net::awaitable<void> accept_loop(tcp::acceptor& acceptor, ApiMode mode) {
  try {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(net::use_awaitable);
      net::co_spawn(acceptor.get_executor(), serve(std::move(socket), mode), net::detached);
    }
  } catch (const std::exception&) {
    // Stopped with the check.
  }
}

// A Messages API stand-in on loopback, one port per mode, served from a thread of its own while the
// check waits for the CLI.
class StandInApi {
 public:
  StandInApi() {
    for (ApiMode mode : {ApiMode::reply, ApiMode::costly, ApiMode::refused}) {
      tcp::acceptor& acceptor = acceptors_.emplace_back(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
      ports_.push_back(acceptor.local_endpoint().port());
      net::co_spawn(io_, accept_loop(acceptor, mode), net::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInApi() {
    io_.stop();
    thread_.join();
  }
  StandInApi(const StandInApi&) = delete;
  StandInApi& operator=(const StandInApi&) = delete;

  std::string url(ApiMode mode) const {
    return fmt::format("http://127.0.0.1:{}", ports_.at(static_cast<std::size_t>(mode)));
  }

 private:
  net::io_context io_;
  std::deque<tcp::acceptor> acceptors_;  // a deque keeps each in place for its loop
  std::vector<unsigned short> ports_;
  std::thread thread_;
};

struct ContractRun {
  RunEnd end = RunEnd::failed;
  std::string said;  // the CLI's reason, or why there was no result
  std::int64_t input_tokens = 0;
};

// One run as a build starts it, in the same sandbox, against `base_url` with retries off.
ContractRun run_case(CodingToolSetup setup, const fs::path& project, const std::string& base_url,
                     std::optional<double> budget) {
  setup.env_overrides = {{"ANTHROPIC_BASE_URL", base_url},
                         {"ANTHROPIC_API_KEY", "sk-ant-quorvane-check"},
                         {"CLAUDE_CODE_MAX_RETRIES", "0"},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                         {"DISABLE_AUTOUPDATER", "1"},
                         // Another provider would take the runs off the machine.
                         {"CLAUDE_CODE_USE_BEDROCK", "0"},
                         {"CLAUDE_CODE_USE_VERTEX", "0"}};
  ContractRun run;
  try {
    std::vector<std::string> argv = {"claude"};
    const auto args = coding_cli_args(kPrompt, CodingRunOptions{}.max_turns, budget);  // a build's turn limit
    argv.insert(argv.end(), args.begin(), args.end());
    const process::Result result = run_sandboxed(setup, project, std::move(argv), CLI_CONTRACT_TIMEOUT);
    const auto parsed = parse_claude_result(result.out);
    if (!parsed) {
      const std::string err = text::trim(result.err);
      run.said = err.empty() ? fmt::format("exit {} without a result object", result.exit_code)
                             : fmt::format("exit {}: {}", result.exit_code, err.substr(0, err.find('\n')));
      return run;
    }
    run.end = run_end_of(result.exit_code, *parsed);
    run.said = parsed->reason();
    run.input_tokens = parsed->usage.input_tokens;
  } catch (const process::TimeoutError&) {
    run.said = fmt::format("no result within {} s", CLI_CONTRACT_TIMEOUT.count());
  } catch (const std::exception& e) {
    run.said = e.what();
  }
  run.said = text::first_chars(run.said, 300);
  return run;
}

std::string ended(const ContractRun& run) {
  return run.said.empty() ? std::string(run_end_name(run.end)) : fmt::format("{}: {}", run_end_name(run.end), run.said);
}

std::string tested_list() {
  std::string out;
  for (const auto v : CODING_CLI_TESTED_VERSIONS) out += (out.empty() ? "" : ", ") + std::string(v);
  return out;
}

std::string install_hint() {
  const std::string newest(CODING_CLI_TESTED_VERSIONS.back());
  return "install a tested version (npm install -g @anthropic-ai/claude-code@" + newest + ", as root)";
}

// A scratch directory of the check's own in the system's temporary directory, gone with the object.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-check-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    dir_ = pattern;
    // A root agent's builds run as a user of their own, which must pass through.
    if (::geteuid() == 0) ::chmod(dir_.c_str(), 0711);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

}  // namespace

bool older_version(std::string_view a, std::string_view b) {
  const auto parts = [](std::string_view v) {
    std::vector<long> out;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = v.find('.', start);
      const std::string_view piece = v.substr(start, dot == std::string_view::npos ? v.npos : dot - start);
      long n = 0;
      for (char c : piece) {
        if (c < '0' || c > '9' || n > 1'000'000'000) {
          n = 0;
          break;
        }
        n = n * 10 + (c - '0');
      }
      out.push_back(n);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = parts(a), pb = parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  return pa < pb;
}

CheckResult check_cli_version(std::string_view version_line) {
  const std::string line = text::trim(version_line);
  const std::string version = line.substr(0, line.find(' '));
  const auto& tested = CODING_CLI_TESTED_VERSIONS;
  const std::string range = fmt::format("{} to {}", tested.front(), tested.back());
  const bool is_version = !version.empty() && version.front() >= '0' && version.front() <= '9' &&
                          version.find_first_not_of("0123456789.") == std::string::npos;
  if (!is_version)
    return {"claude version", Verdict::warn,
            fmt::format("'{}' names no version; tested: {}", text::first_chars(line, 60), tested_list()), install_hint()};
  if (std::find(tested.begin(), tested.end(), version) != tested.end())
    return {"claude version", Verdict::ok, fmt::format("{} is tested (tested: {})", version, tested_list()), {}};
  if (older_version(version, tested.front()) || older_version(tested.back(), version))
    return {"claude version", Verdict::warn, fmt::format("{} is outside the tested range ({})", version, range),
            install_hint() + "; the contract line shows whether this one still reads as the agent expects"};
  return {"claude version", Verdict::ok, fmt::format("{} lies within the tested range ({})", version, range), {}};
}

CheckResult check_cli_contract(const Paths& paths) {
  const std::string name = "claude contract";
  const auto started = std::chrono::steady_clock::now();
  const AgentPlaces places = agent_places(paths.base_dir, paths.projects_dir, paths.state_file);
  CodingToolSetup setup = plan_coding_tool(places.hidden, places.run_root, config::get_settings().build_sandbox);
  if (setup.sandbox.mode == SandboxMode::off && ::geteuid() == 0)
    return {name, Verdict::skip, "not run: no sandbox and the agent runs as root (see the sandbox line)", {}};
  if (!setup.sandbox.usable)
    return {name, Verdict::skip, "not run: the build sandbox cannot start (see the sandbox line)", {}};

  ContractRun reply, costly, refused;
  try {
    Scratch scratch;
    setup.layout.run_root = scratch.dir() / "runs";
    fs::create_directory(setup.layout.run_root);
    const auto project = [&](const char* run) {
      const fs::path dir = scratch.dir() / run / "project";
      fs::create_directories(dir);
      return dir;
    };
    const fs::path reply_dir = project("reply"), costly_dir = project("costly"), refused_dir = project("refused");
    StandInApi api;
    // Side by side: the three together take about as long as one.
    auto costly_run =
        std::async(std::launch::async, run_case, setup, costly_dir, api.url(ApiMode::costly), kContractBudgetUsd);
    auto refused_run =
        std::async(std::launch::async, run_case, setup, refused_dir, api.url(ApiMode::refused), std::nullopt);
    reply = run_case(setup, reply_dir, api.url(ApiMode::reply), std::nullopt);
    costly = costly_run.get();
    refused = refused_run.get();
  } catch (const std::exception& e) {
    return {name, Verdict::fail, std::string("cannot prepare the runs: ") + e.what(),
            "check the system's temporary directory"};
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (reply.end != RunEnd::ok)
    return {name, Verdict::fail, "a plain run in the build sandbox did not succeed (" + ended(reply) + ")",
            "every build would fail the same way: fix what it says, then run --check again (a CLI that "
            "misreads the agent: " + install_hint() + ")"};
  std::vector<std::string> off;
  if (reply.input_tokens != kTurnInputTokens)
    off.push_back(fmt::format("a reply's tokens read as {} input, not the API's {}: the cost ledger would be wrong",
                              reply.input_tokens, kTurnInputTokens));
  if (costly.end != RunEnd::budget)
    off.push_back("a run over its budget ended as " + ended(costly) + ", not as a budget stop");
  if (refused.end != RunEnd::api_unavailable)
    off.push_back("a refused key ended as " + ended(refused) + ", not as the model API unavailable");
  if (!off.empty()) {
    std::string detail;
    for (const auto& line : off) detail += (detail.empty() ? "" : "; ") + line;
    return {name, Verdict::warn, detail,
            "budgets and the pause on an unavailable model API may not work with this CLI: " + install_hint()};
  }
  return {name, Verdict::ok,
          fmt::format("in the build sandbox against a loopback stand-in API: a success, a budget stop and a refused "
                      "key read as expected ({:.1f} s)",
                      seconds),
          {}};
}

void add_coding_cli_checks(const Paths& paths, std::vector<CheckResult>& results) {
  const auto claude = std::find_if(results.begin(), results.end(), [](const CheckResult& r) { return r.name == "claude"; });
  if (claude == results.end() || claude->verdict != Verdict::ok) return;
  const std::string version_line = claude->detail;
  const auto at = claude - results.begin() + 1;
  CheckResult version = check_cli_version(version_line);
  CheckResult contract = check_cli_contract(paths);
  results.insert(results.begin() + at, {std::move(version), std::move(contract)});
}

}  // namespace quorvane::agent

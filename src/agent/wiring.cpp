#include "agent/wiring.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "agent/backend/portfolio_api.hpp"
#include "agent/build/build_one.hpp"
#include "agent/build/instructions.hpp"
#include "agent/costs/budget.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/loop/notify.hpp"
#include "agent/queue/fleet_service.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/config/test_hooks.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "quorvane/link/log_handler.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"

namespace net = boost::asio;

namespace quorvane::agent {
namespace {

class AgentWiring final : public Wiring {
 public:
  explicit AgentWiring(const Paths& paths) : paths_(paths) {
    config::get_settings();
    telemetry::init_sentry(COMPONENT);
    log::configure_console(log::Level::info);
    config::warn_test_hooks(COMPONENT);
    const AgentPlaces places = agent_places(paths.base_dir, paths.projects_dir, paths.state_file);
    tool_ = configure_coding_tool(places.hidden, places.run_root, config::get_settings().build_sandbox);
    gate_ = gate_settings();
    for (const auto& error : gate_.errors) log::get(COMPONENT).error("{}", error);
    ws_ = std::make_unique<link::AgentWSClient>(COMPONENT, checked_instance_id(config::get_settings().instance_id));
    ws_->on_state([](const link::LinkState& state) {
      if (state.connected) notify::link_up();
      else notify::link_down(state.reconnect_in);
    });
    forwarder_ = std::make_shared<link::WebSocketLogHandler>(*ws_);
    log::get(COMPONENT).add_sink(forwarder_);
    if (fleet_configured()) fleet_ = std::make_unique<FleetService>(config::get_settings().database_url, ws_->instance_id());
    projects_api_url_ = projects_api_url_from_env();
    agent_api_key_ = agent_api_key_from_env();
  }

  ~AgentWiring() override { log::get(COMPONENT).remove_sink(forwarder_); }

  void shutdown() override { telemetry::flush(std::chrono::milliseconds(2000)); }

  net::awaitable<void> start_link() override {
    // Telemetry sends from this loop from now on, not only once a build opens a transaction: errors
    // logged while the agent idles must not wait for the exit.
    telemetry::bind_executor(co_await net::this_coro::executor);
    co_await ws_->start();
  }
  net::awaitable<void> stop_link() override { co_await ws_->stop(); }

  net::awaitable<void> send_status(std::string status, std::string task, Json detail) override {
    co_await ws_->send_status(std::move(status), std::move(task), std::move(detail));
  }

  net::awaitable<void> send_heartbeat() override {
    co_await agent::send_heartbeat(projects_api_url_, agent_api_key_);
  }

  void create_clients(const std::string& anthropic_api_key) override {
    claude_ = std::make_unique<anthropic::Client>(anthropic_api_key);
    api_ = std::make_unique<PortfolioAPI>(projects_api_url_, agent_api_key_);
  }

  net::awaitable<void> handle_instructions() override {
    InstructionOptions options;
    options.tool = tool_;
    options.state_file = paths_.state_file;
    options.max_budget_usd = gate_.build_budget_usd;
    co_await agent::handle_instructions(*api_, paths_.projects_dir, std::move(options));
  }

  std::optional<BuildPause> build_pause() override {
    const auto until = daily_budget_pause(gate_, ledger_file_for(paths_.state_file));
    if (!until) return std::nullopt;
    const double spent = spent_on(ledger_file_for(paths_.state_file), utc_day(utc_now()));
    return BuildPause{*until, fmt::format("Daily budget reached: {} spent today (UTC) of {} (daily_budget_usd); "
                                          "no new build starts until 00:00 UTC",
                                          dollars(spent), dollars(*gate_.daily_budget_usd))};
  }

  std::optional<std::string> next_skill(const std::vector<std::string>& skills, const BuildState& state) override {
    if (!fleet_) return LoopServices::next_skill(skills, state);
    // While builds are paused nothing is claimed: the pass only needs to know there is work.
    if (build_pause()) return skills.empty() ? std::nullopt : std::optional<std::string>(skills.front());
    return fleet_->claim(skills);
  }

  int idle_seconds() override { return fleet_ ? fleet_->idle_seconds() : LoopServices::idle_seconds(); }

  net::awaitable<bool> build(const std::string& skill, BuildState& state) override {
    if (fleet_) {
      if (!fleet_->holds(skill)) co_return false;
      bool built = false;
      std::exception_ptr error;
      try {
        // Named first: GCC 12 mishandles a temporary passed by value into a coroutine.
        FleetBuildHooks hooks = fleet_->context_for(skill);
        built = co_await build_here(skill, state, std::move(hooks));
      } catch (...) {
        error = std::current_exception();
      }
      fleet_->finish(built, error != nullptr);
      if (error) std::rethrow_exception(error);
      co_return built;
    }
    FleetBuildHooks none;
    co_return co_await build_here(skill, state, std::move(none));
  }

 private:
  // The shared list's fence and pinned name, when there is one, added to the build's context.
  net::awaitable<bool> build_here(const std::string& skill, BuildState& state, FleetBuildHooks hooks) {
    BuildContext context{paths_.projects_dir, paths_.state_file, tool_,
                         [this, &skill](std::string status, std::string task, Json detail) -> net::awaitable<void> {
                           if (detail.is_object() && detail.contains("phase") && detail["phase"].is_string())
                             notify::status("building " + skill + ": phase " + detail["phase"].get<std::string>());
                           co_await ws_->send_status(std::move(status), std::move(task), std::move(detail));
                         },
                         std::move(hooks.fence), std::move(hooks.published), std::move(hooks.pinned_name)};
    const std::string name = "build:" + text::first_chars(skill, 50);
    const std::string op = "agent.portfolio_build";
    const telemetry::Tags tags{{"skill", skill}};
    co_return co_await telemetry::sentry_transaction(
        name, op, tags, [&](telemetry::Span& transaction) -> net::awaitable<bool> {
          const auto ledger = ledger_file_for(paths_.state_file);
          std::error_code ec;
          const auto before = std::filesystem::exists(ledger, ec) ? std::filesystem::file_size(ledger, ec) : 0;
          const bool built = co_await build_one(*claude_, *api_, skill, state, context);
          // What this build cost, from the ledger lines it added.
          CostFigures cost;
          for (const auto& entry : read_ledger(ledger, ec ? 0 : before)) cost.add(entry, true);
          transaction.set_measurement("cost_usd", cost.all_time_usd, "usd");
          transaction.set_measurement("input_tokens", static_cast<double>(cost.input_tokens));
          transaction.set_measurement("output_tokens", static_cast<double>(cost.output_tokens));
          transaction.set_measurement("cache_read_tokens", static_cast<double>(cost.cache_read_tokens));
          transaction.set_measurement("cache_creation_tokens", static_cast<double>(cost.cache_creation_tokens));
          co_return built;
        });
  }

  Paths paths_;
  std::unique_ptr<link::AgentWSClient> ws_;
  std::shared_ptr<link::WebSocketLogHandler> forwarder_;
  std::string projects_api_url_;
  std::string agent_api_key_;
  std::unique_ptr<anthropic::Client> claude_;
  std::unique_ptr<PortfolioAPI> api_;
  GateSettings gate_;
  CodingToolSetup tool_;
  std::unique_ptr<FleetService> fleet_;  // only with skill_queue=postgres
};

}  // namespace

std::unique_ptr<Wiring> start_up(const Paths& paths) { return std::make_unique<AgentWiring>(paths); }

}  // namespace quorvane::agent

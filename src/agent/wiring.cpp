#include "agent/wiring.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/backend/portfolio_api.hpp"
#include "agent/pipeline/build_one.hpp"
#include "agent/pipeline/claude_build.hpp"
#include "agent/pipeline/gate_settings.hpp"
#include "agent/pipeline/instructions.hpp"
#include "agent/costs/budget.hpp"
#include "agent/costs/build_cost.hpp"
#include "agent/costs/clock.hpp"
#include "agent/costs/ledger.hpp"
#include "agent/costs/pause.hpp"
#include "agent/isolation/coding_tool.hpp"
#include "agent/loop/notify.hpp"
#include "agent/queue/fleet_service.hpp"
#include "quorvane/anthropic/client.hpp"
#include "quorvane/async/sleep.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/config/test_hooks.hpp"
#include "quorvane/http/tls.hpp"
#include "quorvane/link/agent_ws_client.hpp"
#include "quorvane/link/log_handler.hpp"
#include "quorvane/log/log.hpp"
#include "quorvane/process/process.hpp"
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
    gate_ = gate_settings();
    for (const auto& error : gate_.errors) log::get(COMPONENT).error("{}", error);
    ws_ = std::make_unique<link::AgentWSClient>(COMPONENT, checked_instance_id(config::get_settings().instance_id));
    ws_->on_state([](const link::LinkState& state) {
      if (state.connected) notify::link_up();
      else notify::link_down(state.reconnect_in);
    });
    forwarder_ = std::make_shared<link::WebSocketLogHandler>(*ws_);
    log::get(COMPONENT).add_sink(forwarder_);
    if (fleet_configured()) {
      fleet_ = std::make_unique<FleetService>(config::get_settings().database_url, ws_->instance_id(),
                                              paths_.projects_dir, ledger_file_for(paths_.state_file));
      fleet_->set_budget(gate_.daily_budget_usd, gate_.build_budget_usd);
      fleet_->follow_list(paths_.skill_file);
    }
    projects_api_url_ = projects_api_url_from_env();
    agent_api_key_ = agent_api_key_from_env();
  }

  ~AgentWiring() override { log::get(COMPONENT).remove_sink(forwarder_); }

  void start_sandbox_probe(net::any_io_executor loop) override {
    probed_.emplace(loop, net::steady_timer::time_point::max());
    const AgentPlaces places = agent_places(paths_.base_dir, paths_.projects_dir, paths_.state_file);
    // Against a TLS backend, OpenSSL's set-up goes on this thread too, ahead of the probe.
    const bool tls = projects_api_url_.starts_with("https://");
    http::tls::release_pages_after_use();
    probe_ = std::async(std::launch::async, [this, loop, places, tls, setting = config::get_settings().build_sandbox] {
      // Expired rather than cancelled: a wait that begins after this returns at once.
      struct Done {
        AgentWiring* wiring;
        net::any_io_executor loop;
        ~Done() {
          net::post(loop, [w = wiring] { w->probed_->expires_at(net::steady_timer::time_point::min()); });
        }
      } done{this, loop};
      if (tls) http::tls::warm_up();
      CodingToolSetup setup = configure_coding_tool(places.hidden, places.run_root, setting);
      if (setup.sandbox.mode == SandboxMode::off && ::geteuid() == 0)
        log::get(COMPONENT).error("Build sandbox: off while the agent runs as root: the coding CLI refuses every run; "
                                  "run the agent as its own user");
      return setup;
    }).share();
  }

  void shutdown() override {
    if (probe_.valid()) probe_.wait();
    telemetry::flush(std::chrono::milliseconds(2000));
  }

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
    co_await agent::send_heartbeat(projects_api_url_, agent_api_key_, std::chrono::seconds(10),
                                   config::get_settings().instance_id);
  }

  void create_clients(const std::string& anthropic_api_key) override {
    claude_ = std::make_unique<anthropic::Client>(anthropic_api_key);
    api_ = std::make_unique<PortfolioAPI>(projects_api_url_, agent_api_key_);
  }

  net::awaitable<void> handle_instructions() override {
    // A paused agent starts no coding run, for an instruction neither: they stay queued.
    if (coding_pause()) co_return;
    CodingToolSetup setup = co_await tool();
    InstructionOptions options;
    options.tool = std::move(setup);
    options.state_file = paths_.state_file;
    options.max_budget_usd = gate_.build_budget_usd;
    std::optional<std::string> api_down;
    try {
      co_await agent::handle_instructions(*api_, paths_.projects_dir, std::move(options));
    } catch (const CodingApiUnavailable& e) {
      api_down = e.what();
    }
    if (api_down) pause_for_api(*api_down);
  }

  std::optional<BuildPause> build_pause() override {
    if (auto pause = coding_pause()) return pause;
    if (fleet_)
      if (auto pause = fleet_->budget_pause(gate_)) return pause;
    return daily_budget_build_pause(gate_.daily_budget_usd, ledger_file_for(paths_.state_file));
  }

  std::optional<std::string> next_skill(const std::vector<std::string>& skills, const BuildState& state) override {
    if (!fleet_) return LoopServices::next_skill(skills, state);
    // While builds are paused nothing is claimed: the pass only needs to know there is work.
    if (build_pause()) return skills.empty() ? std::nullopt : std::optional<std::string>(skills.front());
    auto claimed = fleet_->claim(skills, state);
    // A pause that began with the claim (the budget crossed meanwhile): the skill goes back unspent.
    if (claimed)
      if (auto pause = build_pause()) fleet_->give_back_unstarted(pause->reason);
    return claimed;
  }

  int idle_seconds() override { return fleet_ ? fleet_->idle_seconds() : LoopServices::idle_seconds(); }

  net::awaitable<bool> build(const std::string& skill, BuildState& state) override {
    if (fleet_) {
      if (!fleet_->holds(skill)) co_return false;
      bool built = false;
      std::exception_ptr error;
      std::string why;
      api_down_.reset();
      try {
        // Named first: GCC 12 mishandles a temporary passed by value into a coroutine.
        FleetBuildHooks hooks = fleet_->context_for(skill);
        built = co_await build_here(skill, state, std::move(hooks));
      } catch (const std::exception& e) {
        error = std::current_exception();
        why = e.what();
      } catch (...) {
        error = std::current_exception();
        why = "an unknown error";
      }
      // Only a build that ran and failed on its own is the skill's failure.
      BuildEnd end = built ? BuildEnd::built : BuildEnd::failed;
      if (error) {
        end = BuildEnd::interrupted;
      } else if (api_down_) {
        end = BuildEnd::interrupted;
        why = "the model API is unavailable: " + *api_down_;
      }
      // Recording the end waits on the database (with retries): on a thread of its own, so that the
      // heartbeat and the link go on meanwhile.
      process::set_cancel_check({});
      auto recorded = std::async(std::launch::async, [this, end, why] { fleet_->finish(end, why); });
      net::steady_timer poll(co_await net::this_coro::executor);
      while (recorded.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(net::as_tuple(net::use_awaitable));
      }
      recorded.get();
      if (error) std::rethrow_exception(error);
      co_return built;
    }
    FleetBuildHooks none;
    none.may_overwrite = true;
    co_return co_await build_here(skill, state, std::move(none));
  }

 private:
  // The shared list's fence and pinned name, when there is one, added to the build's context.
  net::awaitable<bool> build_here(const std::string& skill, BuildState& state, FleetBuildHooks hooks) {
    // Awaited on its own: GCC 12 mishandles co_await inside a braced initializer.
    CodingToolSetup setup = co_await tool();
    BuildContext context{paths_.projects_dir,         paths_.state_file,       std::move(setup),
                         this,                        std::move(hooks.fence),  std::move(hooks.published),
                         std::move(hooks.pinned_name), std::move(hooks.reserve), std::move(hooks.rename),
                         std::move(hooks.lost),        hooks.may_overwrite};
    const std::string name = "build:" + text::first_chars(skill, 50);
    const std::string op = "agent.portfolio_build";
    const telemetry::Tags tags{{"skill", skill}};
    co_return co_await telemetry::sentry_transaction(
        name, op, tags, [&](telemetry::Span& transaction) -> net::awaitable<bool> {
          const BuildCostMeter meter(ledger_file_for(paths_.state_file));
          clear_pause_record(pause_file_for(paths_.state_file));
          bool built = false;
          std::optional<std::string> api_down;
          try {
            built = co_await build_one(*claude_, *api_, skill, state, context);
            api_backoff_.reset();
          } catch (const CodingApiUnavailable& e) {
            api_down = e.what();
          }
          if (api_down) pause_for_api(*api_down);
          api_down_ = api_down;
          const CostFigures cost = meter.added();
          transaction.set_measurement("cost_usd", cost.all_time_usd, "usd");
          transaction.set_measurement("input_tokens", static_cast<double>(cost.input_tokens));
          transaction.set_measurement("output_tokens", static_cast<double>(cost.output_tokens));
          transaction.set_measurement("cache_read_tokens", static_cast<double>(cost.cache_read_tokens));
          transaction.set_measurement("cache_creation_tokens", static_cast<double>(cost.cache_creation_tokens));
          co_return built;
        });
  }

  // The pauses no ledger tells: a per-run budget of 0, and a model API that refused the key or could
  // not be reached (until its back-off has passed).
  std::optional<BuildPause> coding_pause() const {
    if (auto pause = zero_budget_pause(gate_.build_budget_usd, utc_now())) return pause;
    if (api_pause_ && utc_now() < api_pause_->until) return api_pause_;
    return std::nullopt;
  }

  // Builds wait, with the back-off doubling while the API stays unavailable.
  void pause_for_api(const std::string& why) {
    const auto wait = api_backoff_.next();
    auto [pause, record] = api_unavailable_pause(
        why, utc_now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(async::scaled(wait)));
    api_pause_ = std::move(pause);
    write_pause_record(pause_file_for(paths_.state_file), record);
  }

  // The sandbox the probe chose, once it is done.
  // A probe that threw fails every instruction pass and build with its error, as a failed start would.
  net::awaitable<CodingToolSetup> tool() {
    if (!probe_.valid()) throw std::logic_error("the sandbox probe was never started");
    if (probe_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      co_await probed_->async_wait(net::as_tuple(net::use_awaitable));
    }
    co_return probe_.get();
  }

  Paths paths_;
  std::unique_ptr<link::AgentWSClient> ws_;
  std::shared_ptr<link::WebSocketLogHandler> forwarder_;
  std::string projects_api_url_;
  std::string agent_api_key_;
  std::unique_ptr<anthropic::Client> claude_;
  std::unique_ptr<PortfolioAPI> api_;
  GateSettings gate_;
  std::optional<BuildPause> api_pause_;
  std::optional<std::string> api_down_;  // why the last build stopped on the model API, if it did
  ApiBackoff api_backoff_;
  std::optional<net::steady_timer> probed_;  // expires when the probe is done
  std::shared_future<CodingToolSetup> probe_;
  std::unique_ptr<FleetService> fleet_;  // only with skill_queue=postgres
};

}  // namespace

std::unique_ptr<Wiring> start_up(const Paths& paths) { return std::make_unique<AgentWiring>(paths); }

}  // namespace quorvane::agent

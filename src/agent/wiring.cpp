#include "agent/wiring.hpp"

#include "quorvane/log/log.hpp"

namespace net = boost::asio;

namespace quorvane::agent {
namespace {

class AgentWiring final : public Wiring {
 public:
  AgentWiring() { log::configure_console(log::Level::info); }

  void set_interrupt_hook(std::function<void()> hook) override { interrupt_hook_ = std::move(hook); }
  void shutdown() override {}

  void start_link() override {}
  net::awaitable<void> stop_link() override { co_return; }
  net::awaitable<void> send_status(std::string, std::string, Json) override { co_return; }
  net::awaitable<void> send_heartbeat() override { co_return; }
  void create_clients(const std::string&) override {}
  net::awaitable<void> handle_instructions() override { co_return; }
  net::awaitable<bool> build(const std::string&, BuildState&) override { co_return false; }

 private:
  std::function<void()> interrupt_hook_;
};

}  // namespace

std::unique_ptr<Wiring> start_up() { return std::make_unique<AgentWiring>(); }

}  // namespace quorvane::agent

// A build's one way out, served by the agent outside the sandbox on Unix sockets bound into it:
//  - the Messages API: the build's requests go to the configured API with the real credential added
//    here (the build holds a placeholder), the answer relayed as it arrives, and every answer's usage
//    read and priced: the run's cost, and the per-run budget enforced before a request goes out;
//  - an HTTP(S) proxy (CONNECT, and plain http://) for package downloads, which resolves names itself
//    and connects only to public addresses, under BUILD_EGRESS.
// The agent's loop blocks while a coding run runs, so both are served on a thread of their own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "agent/costs/model_usage.hpp"
#include "agent/egress/policy.hpp"

namespace quorvane::agent::egress {

struct GatewaySettings {
  std::string upstream = "https://api.anthropic.com";  // the Messages API's base URL (http or https)
  // Added as x-api-key in place of whatever the build sends. Empty: the build signs in itself (the
  // operator's claude sign-in), and its own Authorization passes.
  std::string api_key;
  Policy policy;
  // Test seam: the addresses of a name, instead of the hosts-file hook and the system's resolver.
  std::function<std::vector<boost::asio::ip::address>(const std::string& host)> resolve;
  // Test seam: whether an address may be connected to (default public_address).
  std::function<bool(const boost::asio::ip::address&)> address_allowed;
};

// The settings the agent runs with: ANTHROPIC_BASE_URL, the model key, build_egress(_allow). An
// invalid build_egress is in `error` (builds then fail closed).
GatewaySettings gateway_settings(std::string& error);

// What passed through a run's Messages API socket.
struct RunTally {
  ModelUsage usage;             // summed over every answer relayed; reported once one carried usage
  int requests = 0;             // forwarded to the API
  bool budget_stopped = false;  // a request was refused because the run's budget was spent
  int egress_refused = 0;       // proxy requests refused
};

class Gateway {
 public:
  explicit Gateway(GatewaySettings settings);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // One run's sockets: `model.sock` and `egress.sock` in their directory, served until destroyed.
  class Run {
   public:
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    RunTally tally() const;
    std::filesystem::path model_socket() const;
    std::filesystem::path egress_socket() const;

    struct State;

   private:
    friend class Gateway;
    Run(Gateway& gateway, std::shared_ptr<State> state);
    Gateway& gateway_;
    std::shared_ptr<State> state_;
  };

  // Makes `dir` (mode 0700; given to `owner` when set, with the sockets) and serves the run's two
  // sockets in it. `budget_usd`: once the answers relayed cost this much, requests are refused.
  // Throws std::runtime_error when the sockets cannot be made.
  // `api_key`, when given, replaces the settings' key for this run (the agent reads its key afresh
  // for every run).
  std::unique_ptr<Run> open_run(const std::filesystem::path& dir, std::optional<double> budget_usd,
                                std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt,
                                std::optional<std::string> api_key = std::nullopt);

  const GatewaySettings& settings() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The agent's own gateway, started on first use with gateway_settings(); throws std::runtime_error when
// build_egress is invalid.
Gateway& agent_gateway();

// The text of the Messages API error a request gets once the run's budget is spent.
inline constexpr const char* kBudgetSpent = "the per-run budget (build_budget_usd) is spent";

}  // namespace quorvane::agent::egress

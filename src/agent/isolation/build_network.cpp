/*
 * Builds the command line and the environment that send a sandboxed program's traffic through two
 * relay ports. relayed_command wraps the program in a shell script that starts both relays and
 * waits for them; point_at_relay sets the variables that lead the program there. Both use the same
 * port constants, which keeps the two sides in step.
 */
#include "agent/isolation/build_network.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvane::agent {
namespace {

// The environment is a list of pairs, so older entries of the name go first and one value remains.
void set_variable(config::Environment& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
  env.emplace_back(name, value);
}

// Single quotes for the shell.
std::string quoted(const std::string& text) {
  // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The helpers are named by their place: the build's PATH may hold anything, or not them.
// The line of /proc/net/tcp a socket listening on 127.0.0.1:port shows ("0100007F:A399 ... 0A").
std::string listening(int port) { return fmt::format("0100007F:{:04X} 00000000:0000 0A", port); }

}  // namespace

std::vector<std::string> relayed_command(const std::filesystem::path& socat, const std::filesystem::path& socket_dir,
                                         const std::vector<std::string>& command) {
  const std::string relay = quoted(socat.string());
  std::string script;
  for (const auto& [port, socket] : {std::pair{kRelayModelPort, "model.sock"}, std::pair{kRelayProxyPort, "egress.sock"}})
    script += fmt::format("{} -lp relay TCP-LISTEN:{},bind=127.0.0.1,reuseaddr,fork UNIX-CONNECT:{} </dev/null & ",
                          relay, port, quoted((socket_dir / socket).string()));
  // 1000 sleeps of 0.01 s give the relays at least 10 s; exec then replaces the shell with the
  // command.
  script += fmt::format(
      "n=0; until /usr/bin/grep -q '{}' /proc/net/tcp && /usr/bin/grep -q '{}' /proc/net/tcp; do n=$((n+1)); "
      "if [ $n -gt 1000 ]; then echo \"the build's relay did not start\" >&2; exit 125; fi; /usr/bin/sleep 0.01; done; "
      "exec \"$@\"",
      listening(kRelayModelPort), listening(kRelayProxyPort));
  // "relay" becomes $0, so "$@" holds exactly the command, its arguments not parsed again by the
  // shell.
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "relay"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

void point_at_relay(config::Environment& env, bool placeholder_key) {
  set_variable(env, "ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", kRelayModelPort));
  if (placeholder_key)
    set_variable(env, "ANTHROPIC_API_KEY", std::string(kPlaceholderKey));
  else
    std::erase_if(env, [](const auto& kv) { return kv.first == "ANTHROPIC_API_KEY"; });
  const std::string proxy = fmt::format("http://127.0.0.1:{}", kRelayProxyPort);
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"})
    set_variable(env, name, proxy);
  for (const char* name : {"NO_PROXY", "no_proxy"}) set_variable(env, name, "localhost,127.0.0.1,::1");
}

std::string network_summary(std::string_view egress_mode) {
  return fmt::format("own namespace, egress {}, model via the agent", egress_mode);
}

}  // namespace quorvane::agent

// quorvane-devstack: runs the local stand-in stack until SIGTERM or SIGINT.
//
//   quorvane-devstack [--env-file PATH] [--database-url URL] | --help
//
// Keys come from QUORVANE_DEVSTACK_AGENT_KEY, _MODEL_KEY, _MARKETPLACE_TOKEN and _SENTRY_KEY, or are made
// up at start. The addresses are printed (never the keys); --env-file writes the agent's environment
// for this stack, keys included, to a file only the user can read. The database URL may also come from
// QUORVANE_DEVSTACK_DATABASE_URL.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "quorvane/db/pool.hpp"
#include "quorvane/log/log.hpp"
#include "stack.hpp"

namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string from_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Each draw is reduced to one hex digit, for example 37 % 16 = 5 gives '5'. Thirty-two digits of
// four bits make a 128-bit key.
std::string random_key() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 32; ++i) out += "0123456789abcdef"[device() % 16];
  return out;
}

// A variable that is set but empty counts as unset. A made-up key differs at every start, so
// whoever needs it must read it from the environment file of that run.
std::string key_setting(const char* name) {
  std::string v = from_env(name);
  return v.empty() ? random_key() : v;
}

// The text goes to a neighbouring ".partial" file that is then renamed over the target, so a
// reader finds the old content or the whole new one, not half of it. The umask of 077 takes group
// and other access from a newly created file: 0666 becomes 0600. It applies to the whole process,
// so it is put back on both ways out.
void write_private_file(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  const mode_t old = ::umask(077);
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    // Stream writes fail silently; without this check a full disk would let a cut-off file replace
    // the good one.
    if (!out.flush()) {
      ::umask(old);
      throw std::runtime_error("cannot write " + path);
    }
  }
  ::umask(old);
  // The partial file sits in the same directory, hence on the same file system, which rename
  // requires. The block above has closed the stream by now.
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

// The option list here, the line in usage and the parsing loop in main are separate texts, so a
// new option has to be added to all three.
const char* const HELP = R"(Usage: quorvane-devstack [--env-file PATH] [--database-url URL]

Runs the local stand-in stack for the portfolio agent on loopback until SIGTERM or SIGINT: the
projects backend, the Messages API, the marketplace, the telemetry sink, the agent link and a
status page, and a GitHub API stand-in (HTTPS) for the real gh. It prints the addresses it serves
(never the keys).
  --env-file PATH       write the agent's environment for this stack, keys included, to PATH
                        (readable by the user only)
  --database-url URL    keep portfolio records and heartbeats in this PostgreSQL database
                        instead of memory
  --help, -h            this text

Environment:
  QUORVANE_DEVSTACK_AGENT_KEY, QUORVANE_DEVSTACK_MODEL_KEY, QUORVANE_DEVSTACK_MARKETPLACE_TOKEN,
  QUORVANE_DEVSTACK_SENTRY_KEY, QUORVANE_DEVSTACK_GITHUB_TOKEN
                                 the keys the stack expects (made up at start when unset)
  QUORVANE_DEVSTACK_REMOTES      where the GitHub API stand-in makes repositories (OWNER/NAME.git);
                                 its CA is written to the environment file's path + .github-ca.pem
  QUORVANE_DEVSTACK_DATABASE_URL the database, as --database-url
Exit status: 0 stopped on a signal, 1 could not start, 2 wrong usage.
)";

int usage() {
  std::fputs("usage: quorvane-devstack [--env-file PATH] [--database-url URL]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string env_file;
  quorvane::devstack::StackOptions options;
  // Read before the arguments so that --database-url overrides it.
  options.database_url = from_env("QUORVANE_DEVSTACK_DATABASE_URL");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(HELP, stdout);
      return 0;
    }
    // An option given last, with no value after it, fails the bound check and ends in usage. The
    // ++i below consumes the value so that it is not parsed as an option itself; a repeated option
    // keeps its last value.
    if ((arg == "--env-file" || arg == "--database-url") && i + 1 < argc) {
      (arg == "--env-file" ? env_file : options.database_url) = argv[++i];
    } else {
      return usage();
    }
  }
  options.agent_key = key_setting("QUORVANE_DEVSTACK_AGENT_KEY");
  options.model_key = key_setting("QUORVANE_DEVSTACK_MODEL_KEY");
  options.marketplace_token = key_setting("QUORVANE_DEVSTACK_MARKETPLACE_TOKEN");
  options.sentry_key = key_setting("QUORVANE_DEVSTACK_SENTRY_KEY");
  options.github_token = key_setting("QUORVANE_DEVSTACK_GITHUB_TOKEN");
  // Unlike the keys, this has no made-up fallback and may stay empty.
  options.remotes = from_env("QUORVANE_DEVSTACK_REMOTES");
  // The GitHub API stand-in's CA goes beside the environment file that names it.
  if (!env_file.empty()) options.github_ca_file = env_file + ".github-ca.pem";

  quorvane::log::configure_console();
  auto& log = quorvane::log::get("devstack");
  try {
    boost::asio::io_context io;
    // Copied because options is moved into the stack on the next line, while the URL is still
    // needed for the Records line.
    const std::string database = options.database_url;
    quorvane::devstack::Stack stack(io, std::move(options));
    // The text comes from the constructed stack, so this cannot move above it. A failed write
    // throws, and the program exits with 1 before printing addresses.
    if (!env_file.empty()) write_private_file(env_file, stack.agent_environment());

    std::printf("Status page:      %s/\n", stack.url().c_str());
    std::printf("Projects backend: %s/api/v1\n", stack.url().c_str());
    std::printf("Agent link:       %s\n", stack.link_url().c_str());
    std::printf("Messages API:     %s/v1/messages\n", stack.url().c_str());
    std::printf("Marketplace:      %s\n", stack.marketplace_url().c_str());
    std::printf("Telemetry sink:   %s/api/1/envelope/\n", stack.url().c_str());
    std::printf("GitHub API:       https://%s/api/v3 (GH_HOST=%s)\n", stack.github_host().c_str(),
                stack.github_host().c_str());
    // The URL may hold a password, so it passes through redact_password before it is printed.
    std::printf("Records:          %s\n",
                database.empty() ? "in memory" : quorvane::db::redact_password(database).c_str());
    if (!env_file.empty()) std::printf("Agent environment: %s\n", env_file.c_str());
    // When stdout is a pipe or a file it is block buffered, and the program now stays in io.run;
    // without the flush a waiting script might not see the addresses until exit.
    std::fflush(stdout);

    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    // A cancelled wait arrives with ec set and must not stop the loop; only a real signal does.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
    // Blocks until the signal handler calls stop. The stack is declared after io and so is
    // destroyed before it, as objects built on an io_context need.
    io.run();
    log.info("devstack stopped");
    return 0;
  } catch (const std::exception& e) {
    log.error("devstack failed: {}", e.what());
    return 1;
  }
}

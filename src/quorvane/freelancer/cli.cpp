/*
 * Turns one command line into one API call and prints the outcome. The arguments are checked in
 * full before a client exists, so bad usage returns 2 without any request. The call then runs as a
 * coroutine on a private event loop, which blocks until it has finished, and its result or
 * exception is carried back out to decide between the JSON output and the error text.
 */
#include "quorvane/freelancer/cli.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvane/config/test_hooks.hpp"
#include "quorvane/freelancer/client.hpp"
#include "quorvane/log/log.hpp"

namespace quorvane::freelancer {

namespace net = boost::asio;

namespace {

constexpr std::string_view USAGE =
    "usage: quorvane-marketplace search QUERY [LIMIT] | project ID | bids PROJECT_ID | my-bids\n";

// from_chars stops at the first character that is not part of the number, so the end check is what
// refuses "12abc". A minus sign is accepted; a plus sign, leading blanks and an empty text are
// not.
std::optional<std::int64_t> whole_number(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The client's throttle and back-off lines, on standard error so that standard output stays JSON.
void show_client_log() {
  auto sink = std::make_shared<log::StreamSink>(stderr);
  sink->set_formatter(log::format_console);
  sink->set_level(log::Level::info);
  auto& logger = log::get("shared.freelancer_api");
  logger.set_level(log::Level::info);
  logger.add_sink(sink);
}

}  // namespace

int run_marketplace_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << USAGE;
    return 2;
  }
  const std::string& command = args[0];
  std::optional<std::int64_t> number;
  if (command == "search" && (args.size() == 2 || args.size() == 3)) {
    if (args.size() == 3 && !(number = whole_number(args[2]))) {
      err << "LIMIT must be a whole number\n";
      return 2;
    }
  } else if ((command == "project" || command == "bids") && args.size() == 2) {
    if (!(number = whole_number(args[1]))) {
      err << "the project id must be a whole number\n";
      return 2;
    }
  } else if (!(command == "my-bids" && args.size() == 1)) {
    err << USAGE;
    return 2;
  }

  // The sink goes on first because the next call is given the same logger name.
  show_client_log();
  config::warn_test_hooks("shared.freelancer_api");
  net::io_context io;
  FreelancerClient client(io.get_executor());
  // The coroutine refers to args, number and client through this closure, so all of them must stay
  // alive until io.run() returns. The dereferences of number rely on the checks above having
  // filled it for project and bids.
  auto call = [&]() -> net::awaitable<Json> {
    if (command == "search") {
      co_return co_await client.search_projects(args[1], number.value_or(20));
    }
    if (command == "project") co_return co_await client.get_project(*number);
    if (command == "bids") co_return co_await client.get_bids(*number);
    co_return co_await client.get_my_bids();
  };

  std::exception_ptr failure;
  Json result;
  // An exception inside the coroutine arrives here as a pointer instead of escaping from io.run(),
  // so the client is closed on failure too.
  net::co_spawn(io, call(), [&](std::exception_ptr e, Json value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.run();
  client.close();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      err << e.what() << "\n";
    }
    return 1;
  }
  out << json::dump_indented(result) << "\n";
  return 0;
}

}  // namespace quorvane::freelancer

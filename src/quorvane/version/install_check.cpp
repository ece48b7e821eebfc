#include "quorvane/version/install_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/log/log.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/version/install_probes.hpp"
#include "quorvane/version/version.hpp"

namespace quorvane {
namespace install_check {
namespace {

// The report is the one telemetry send that waits; it must not hold a failing start up for long.
constexpr std::chrono::milliseconds REPORT_TIMEOUT{2000};

std::mutex overrides_mutex;
std::vector<std::string> forced_missing;

bool forced(std::string_view name) {
  std::lock_guard lock(overrides_mutex);
  for (const auto& n : forced_missing) {
    if (n == name) return true;
  }
  return false;
}

bool usable(const Component& component) {
  if (forced(component.name)) return false;
  try {
    return component.usable();
  } catch (const std::exception& e) {
    log::get("shared.install_check").debug("Probe {} failed: {}", component.name, e.what());
    return false;
  }
}

// Sends the message to Sentry with a client of the library's own release; never fails the caller.
void report(const std::string& message, const std::string& dsn) {
  auto& logger = log::get("shared.install_check");
  try {
    if (!telemetry::client_initialized())
      telemetry::init_client(dsn, fmt::format("quorvane-shared@{}", version));
    if (!telemetry::capture_message_sync(message, "error", REPORT_TIMEOUT)) {
      logger.debug("The install check report was not delivered");
    }
  } catch (const std::exception& e) {
    logger.debug("The install check report failed: {}", e.what());
  }
}

}  // namespace

std::vector<std::string> missing_components() {
  std::vector<std::string> names;
  for (const auto& component : components()) {
    if (!usable(component)) names.emplace_back(component.name);
  }
  return names;
}

void run() {
  const auto names = missing_components();
  if (names.empty()) return;

  const std::string message =
      fmt::format("quorvane-shared v{}: missing dependencies: {}", version, fmt::join(names, ", "));
  // Before any log output is configured, an ERROR record with no handler still reaches stderr.
  log::get("shared.install_check").error("{}", message);

  const char* dsn = std::getenv("SENTRY_DSN");  // the environment only, never .env
  const bool telemetry_missing = std::find(names.begin(), names.end(), "telemetry") != names.end();
  if (dsn != nullptr && *dsn != '\0' && !telemetry_missing) report(message, dsn);

  throw InstallError(message);
}

void set_missing_for_tests(std::vector<std::string> names) {
  std::lock_guard lock(overrides_mutex);
  forced_missing = std::move(names);
}

}  // namespace install_check

void validate_install() {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    try {
      install_check::run();
    } catch (const InstallError& e) {
      failure = e.what();
    }
  });
  if (failure) throw InstallError(*failure);
}

}  // namespace quorvane

// Telemetry's set-up: the client from the settings' DSN, the component's tags, and the public calls
// that capture events and breadcrumbs.
#include "quorvane/telemetry/scope.hpp"

#include <stdexcept>

#include "quorvane/config/settings.hpp"
#include "quorvane/telemetry/transport_internal.hpp"

namespace quorvane::telemetry {

using detail::breadcrumb;
using detail::build_event;
using detail::Client;
using detail::current_client;
using detail::host_name;
using detail::install_client;
using detail::outgoing;
using detail::push_breadcrumb;
using detail::scope;
using detail::send_event;

// Returns a copy made under the scope mutex, so callers, the two hooks among them, must not hold
// it.
std::string remembered_component() {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  return s.component;
}

void init_sentry(const std::string& component, const std::string& version) {
  {
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    s.component = component;
  }
  const std::string dsn_text = config::get_settings().sentry_dsn;
  if (dsn_text.empty()) return;

  const std::string host = host_name();
  auto client = std::make_shared<Client>();
  try {
    // A malformed DSN costs only the telemetry: it is logged as a warning and the process carries
    // on.
    client->dsn = Dsn::parse(dsn_text);
  } catch (const std::invalid_argument& e) {
    log::get("shared.sentry").warning("Sentry disabled: {}", e.what());
    return;
  }
  client->release = component + "@" + version;
  client->server_name = host;
  client->hooks = true;
  install_client(std::move(client), Json{{"component", component}, {"host", host}}, true);
  // Logged once the capture is in place, and under a name LogCapture does not skip, so this line
  // can itself become a breadcrumb.
  log::get("shared.sentry")
      .info("Sentry initialized: component={} host={} release={}@{}", component, host, component, version);
}

bool client_initialized() {
  return current_client() != nullptr;
}

// Unlike init_sentry(), lets the std::invalid_argument of a malformed DSN reach the caller, before
// anything is installed. The client has no hooks, tags or log capture.
void init_client(const std::string& dsn, const std::string& release) {
  auto client = std::make_shared<Client>();
  client->dsn = Dsn::parse(dsn);
  client->release = release;
  client->server_name = host_name();
  install_client(std::move(client), Json::object(), false);
}

// Bypasses the queue and hands the envelope to send_now() with the time-out. Returns false without
// a client and on any exception, so a caller needs no handler.
bool capture_message_sync(const std::string& message, const std::string& level,
                          std::chrono::milliseconds timeout) {
  const auto client = current_client();
  if (!client) return false;
  try {
    Json event = build_event(*client, message, level, "", std::nullopt);
    if (client->hooks) event = _before_send(std::move(event), Hint{});
    return detail::send_now(detail::make_envelope(client->dsn, "event", outgoing(std::move(event))), timeout);
  } catch (...) {
    return false;
  }
}

void capture_event(const std::string& message, const std::string& level, const std::string& logger,
                   std::optional<log::ErrorInfo> error) {
  const auto client = current_client();
  if (!client) return;
  try {
    Json event = build_event(*client, message, level, logger, error);
    // The error is moved only now, after build_event() has read it.
    send_event(*client, std::move(event), Hint{std::move(error)});
  } catch (const std::exception& e) {
    // This logger name is one LogCapture skips, so a failed event cannot set off another.
    log::get("shared.sentry.transport").debug("event not sent: {}", e.what());
  }
}

void set_user_context(const std::string& user_id, const std::string& username, const std::string& email) {
  // The id is always sent, the other two only when not empty. Each call replaces the whole
  // previous user.
  Json user = Json{{"id", user_id}};
  if (!username.empty()) user["username"] = username;
  if (!email.empty()) user["email"] = email;
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  // Without a client the user is dropped, so this has to come after the set-up.
  if (!s.client) return;
  s.user = std::move(user);
}

void add_breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                    const Data& data) {
  push_breadcrumb(breadcrumb(message, category, level, data, "default"));
}

Json _before_send(Json event, const Hint& hint) {
  // Setting a key on a string or an array would throw, so tags of another type are replaced by an
  // empty object.
  if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
  event["tags"]["component"] = remembered_component();
  // Lets events be filtered by error type; an event without an error, or with an unnamed type,
  // gets no such tag.
  if (hint.exc_info && !hint.exc_info->type.empty()) event["tags"]["exception_type"] = hint.exc_info->type;
  return event;
}

Json _before_send_transaction(Json event, const Hint&) {
  if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
  event["tags"]["component"] = remembered_component();
  return event;
}

void reset_for_tests() {
  // The client goes first: from then on push_breadcrumb() and set_user_context() store nothing, so
  // the state cleared below stays empty. The call stands outside the block because it locks the
  // same mutex.
  install_client(nullptr, Json::object(), false);
  {
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    s.component.clear();
    s.user.reset();
    s.breadcrumbs.clear();
  }
  detail::reset_transport();
}

}  // namespace quorvane::telemetry

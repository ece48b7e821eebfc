// Telemetry's process scope: tags, user and breadcrumbs, the events built from them, and the capture of
// the log. Everything leaves through outgoing() and the transport's queue.
#include "quorvane/telemetry/scope.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <random>
#include <string_view>

#include "quorvane/telemetry/transport_internal.hpp"

namespace quorvane::telemetry::detail {
namespace {

// push_breadcrumb() drops the oldest beyond this number; fill_common() copies all that remain into
// each event.
constexpr std::size_t kMaxBreadcrumbs = 100;

constexpr const char* kSdkName = "quorvane.native";

constexpr const char* kSdkVersion = "1.0.0";

// Strings longer than this are cut (and marked) in what is sent: one log line must not fill an envelope.
constexpr std::size_t kMaxStringBytes = 8 * 1024;

constexpr std::string_view kCutMark = "...[cut]";

// Walks arrays and objects to any depth and changes strings in place. Iterating an object yields
// its values, so keys are never cut.
void cut_long_strings(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() <= kMaxStringBytes) return;
    // The mark counts towards the limit: 8192 less its 8 bytes leaves at most 8184 bytes of text,
    // fewer when the cut would split a character.
    std::size_t end = kMaxStringBytes - kCutMark.size();
    // Back to the start of a UTF-8 sequence, so the cut leaves no broken character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    text.resize(end);
    text += kCutMark;
  } else if (value.is_structured()) {
    for (auto& item : value) cut_long_strings(item);
  }
}

std::string sentry_level(log::Level level) {
  switch (level) {
    case log::Level::debug:
      return "debug";
    case log::Level::info:
      return "info";
    case log::Level::warning:
      return "warning";
    case log::Level::error:
      return "error";
    // Sentry's name for the highest level is "fatal"; the other names match the log's own.
    case log::Level::critical:
      return "fatal";
  }
  return "info";
}

}  // namespace

// Built on first use, which C++ makes thread-safe. Its members are shared between threads and need
// Scope::mutex.
Scope& scope() {
  static Scope s;
  return s;
}

// Hands out a share of the ownership, so a caller can go on using its client without the lock
// while install_client() puts another in place.
std::shared_ptr<const Client> current_client() {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  return s.client;
}

double now_seconds() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

std::string random_hex(std::size_t bytes) {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(bytes * 2);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // One 64-bit draw serves eight bytes, taken from the low end. random_hex(16) draws twice and
    // returns 32 digits.
    if (i % 8 == 0) word = rng();
    out += fmt::format("{:02x}", static_cast<unsigned>(word & 0xffU));
    word >>= 8;
  }
  return out;
}

std::string host_name() {
  std::array<char, 256> buf{};
  // The last byte of the zeroed buffer is withheld from the call, so the name is terminated even
  // if it was truncated.
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  return std::string(buf.data());
}

Json outgoing(Json event) {
  // Masking comes before cutting: a credential cut in half might no longer be recognised.
  Json out = scrub(std::move(event));
  cut_long_strings(out);
  return out;
}

void fill_common(Json& event, const Client& client, const Scope& s) {
  event["platform"] = "native";
  event["release"] = client.release;
  event["environment"] = client.environment;
  event["server_name"] = client.server_name;
  // Assigns the tags as a whole, replacing any already in the event. Tags meant for one event must
  // be added afterwards, as _before_send() does.
  event["tags"] = s.tags;
  if (s.user) event["user"] = *s.user;
  if (!s.breadcrumbs.empty()) {
    Json values = Json::array();
    for (const auto& b : s.breadcrumbs) values.push_back(b);
    event["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  event["sdk"] = Json{{"name", kSdkName}, {"version", kSdkVersion}};
}

// Builds the event's own fields first and takes the scope mutex only for the shared ones. The
// mutex is not recursive, so the caller must not hold it.
Json build_event(const Client& client, const std::string& message, const std::string& level,
                 const std::string& logger, const std::optional<log::ErrorInfo>& error) {
  Json event = Json::object();
  event["event_id"] = random_hex(16);
  event["timestamp"] = now_seconds();
  event["level"] = level;
  if (!logger.empty()) event["logger"] = logger;
  event["message"] = Json{{"formatted", message}};
  if (error) {
    Json value = Json{{"type", error->type},
                      {"value", error->message},
                      {"mechanism", Json{{"type", "generic"}, {"handled", true}}}};
    event["exception"] = Json{{"values", Json::array({std::move(value)})}};
    if (!error->traceback.empty()) event["extra"] = Json{{"traceback", error->traceback}};
  }
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  fill_common(event, client, s);
  return event;
}

// The hook runs before outgoing(), so whatever it adds is masked and cut too. It also locks the
// scope mutex, which must be free here. A payload that cannot be made to fit throws
// std::length_error to the caller.
void send_event(const Client& client, Json event, const Hint& hint) {
  if (client.hooks) event = _before_send(std::move(event), hint);
  detail::enqueue(detail::make_envelope(client.dsn, "event", outgoing(std::move(event))));
}

Json breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                const Data& data, const char* type) {
  Json crumb = Json::object();
  crumb["timestamp"] = now_seconds();
  crumb["type"] = type;
  crumb["category"] = category;
  crumb["level"] = level;
  crumb["message"] = message;
  if (!data.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : data) d[k] = v;
    crumb["data"] = std::move(d);
  }
  return crumb;
}

void push_breadcrumb(Json crumb) {
  // Kept masked and cut: a hundred huge log lines must not sit in memory.
  crumb = outgoing(std::move(crumb));
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  // Without a client nothing is collected, so breadcrumbs from before the set-up do not appear in
  // later events.
  if (!s.client) return;
  s.breadcrumbs.push_back(std::move(crumb));
  while (s.breadcrumbs.size() > kMaxBreadcrumbs) s.breadcrumbs.pop_front();
}

// INFO and above of every logger become breadcrumbs; ERROR and above are also sent as events.
class LogCapture : public log::Sink {
 public:
  LogCapture() { set_level(log::Level::info); }
  void emit(const log::Record& record) override {
    // The transport's own diagnostics would feed back into what it sends.
    if (record.logger.starts_with("shared.sentry.transport")) return;
    try {
      // The event goes out before its record becomes a breadcrumb, so an error does not list
      // itself in its own trail; it shows up in the next event's.
      if (record.level >= log::Level::error) {
        capture_event(record.message, sentry_level(record.level), record.logger, record.error);
      }
      push_breadcrumb(breadcrumb(record.message, record.logger, sentry_level(record.level), {}, "log"));
    } catch (...) {
      // Logging must go on whatever telemetry does.
    }
  }
};

// Swaps client, tags and log capture under one lock, so no event mixes the old client's tags with
// the new one's. User, breadcrumbs and component are left as they are.
void install_client(std::shared_ptr<const Client> client, Json tags, bool capture_logs) {
  std::shared_ptr<LogCapture> old_capture;
  std::shared_ptr<LogCapture> new_capture;
  {
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    s.client = std::move(client);
    s.tags = std::move(tags);
    // The move leaves s.capture empty, which is the final state when capture_logs is false.
    old_capture = std::move(s.capture);
    if (capture_logs) s.capture = new_capture = std::make_shared<LogCapture>();
  }
  // The log is called after the mutex is released, because LogCapture::emit() takes that mutex
  // itself. Removing the old observer keeps a repeated set-up from capturing each record twice.
  if (old_capture) log::remove_observer(old_capture);
  if (new_capture) log::add_observer(new_capture);
}

}  // namespace quorvane::telemetry::detail

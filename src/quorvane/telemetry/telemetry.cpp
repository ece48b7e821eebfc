// Telemetry set-up and scope: the client options, the process scope (tags, user, breadcrumbs), spans and
// transactions (the current one follows its task, see task_scope.cpp), the hooks, the log capture and the
// events and transactions built from them. Everything leaves through scrub() and the transport's queue.
#include "quorvane/telemetry/telemetry.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>
#include <random>

#include "quorvane/config/settings.hpp"
#include "quorvane/telemetry/transport_internal.hpp"

namespace quorvane::telemetry {

namespace detail {

// State shared by the copies of one Span. Ids and start are filled by open_span, and status, end
// and finished by close_span; the setters write only while finished is false.
struct SpanState {
  bool transaction = false;
  std::string name;  // transactions only
  std::string op;
  std::string description;
  std::string status;
  Json tags = Json::object();
  Json data = Json::object();
  Json measurements = Json::object();  // transactions only
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  double start = 0;
  double end = 0;
  bool finished = false;
  // Weak because the transaction already owns its spans through the list below; a shared pointer
  // here would form a cycle that is never freed. It stays empty on a transaction and on an
  // unrecorded span.
  std::weak_ptr<SpanState> root;                  // the transaction a span belongs to
  // Holding the spans here keeps a finished child alive until its transaction has been sent, even
  // after the child's own Span handles are gone.
  std::vector<std::shared_ptr<SpanState>> spans;  // a transaction's descendants, in start order
};

}  // namespace detail

namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;
constexpr const char* kSdkName = "quorvane.native";
constexpr const char* kSdkVersion = "1.0.0";

struct Client {
  Dsn dsn;
  std::string release;
  std::string environment = "production";
  std::string server_name;
  // Set by init_sentry; init_client leaves it false, so its events go out without the component
  // tag.
  bool hooks = false;  // _before_send / _before_send_transaction
};

class LogCapture;

// Process-wide state, with the mutex guarding the other fields. The client is held as pointer to
// const: it is replaced whole and never edited in place, so a sender can go on reading its copy
// without the lock.
struct Scope {
  std::mutex mutex;
  std::shared_ptr<const Client> client;
  std::string component;
  Json tags = Json::object();
  std::optional<Json> user;
  std::deque<Json> breadcrumbs;
  std::shared_ptr<LogCapture> capture;
};

Scope& scope() {
  // Built on the first call, which the language makes thread-safe, so code running during static
  // initialization can use it too.
  static Scope s;
  return s;
}

// The returned pointer keeps the client alive through a send even if install_client swaps in
// another one meanwhile. Null means telemetry is off.
std::shared_ptr<const Client> current_client() {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  return s.client;
}

// Wall-clock seconds since the epoch with a microsecond fraction: 1500000 microseconds give 1.5. A
// clock adjustment can therefore place an end before its start.
double now_seconds() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<double>(us.count()) / 1e6;
}

// Gives two hex digits per byte: 16 bytes make the 32 digits of an event or trace id, 8 bytes the
// 16 of a span id. A 64-bit word is drawn for every eight bytes and used up from its low byte. The
// generator is per thread, so no lock is needed.
std::string random_hex(std::size_t bytes) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  out.reserve(bytes * 2);
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (i % 8 == 0) word = rng();
    out += fmt::format("{:02x}", static_cast<unsigned>(word & 0xffU));
    word >>= 8;
  }
  return out;
}

std::string host_name() {
  // The buffer starts zeroed and its last byte is never offered to gethostname, so the text is
  // terminated even when a long name is truncated.
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return "unknown";
  return std::string(buf.data());
}

// Strings longer than this are cut (and marked) in what is sent: one log line must not fill an envelope.
constexpr std::size_t kMaxStringBytes = 8 * 1024;
constexpr std::string_view kCutMark = "...[cut]";
// A transaction records at most this many spans; later ones run unrecorded.
constexpr std::size_t kMaxSpans = 1000;

// Walks arrays and objects recursively and shortens strings in place. Object keys are not touched,
// only values.
void cut_long_strings(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.size() <= kMaxStringBytes) return;
    // Leaves room for the 8-byte mark: 8192 - 8 = 8184, so 10000 ASCII bytes become 8184 plus the
    // mark, 8192 in all. text[end] is the first byte dropped; if it continues a character, the cut
    // moves back to drop that character whole.
    std::size_t end = kMaxStringBytes - kCutMark.size();
    // Back to the start of a UTF-8 sequence, so the cut leaves no broken character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) --end;
    text.resize(end);
    text += kCutMark;
  } else if (value.is_structured()) {
    for (auto& item : value) cut_long_strings(item);
  }
}

// Everything sent goes through here: credentials masked, then long strings cut.
Json outgoing(Json event) {
  // Masking has to come first: a credential sliced by the cut might no longer be recognised, and
  // its first part would be sent.
  Json out = scrub(std::move(event));
  cut_long_strings(out);
  return out;
}

// The names match except for critical, which is sent as "fatal". The return after the switch
// covers a value outside the enumeration.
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
    case log::Level::critical:
      return "fatal";
  }
  return "info";
}

// Fields every event and transaction carries. Caller holds the scope mutex.
void fill_common(Json& event, const Client& client, const Scope& s) {
  event["platform"] = "native";
  event["release"] = client.release;
  event["environment"] = client.environment;
  event["server_name"] = client.server_name;
  // Replaces any tags already in the event, so a caller adds its own only after this call.
  event["tags"] = s.tags;
  if (s.user) event["user"] = *s.user;
  if (!s.breadcrumbs.empty()) {
    Json values = Json::array();
    // Copied, not moved: the same breadcrumbs stay in the scope for later events.
    for (const auto& b : s.breadcrumbs) values.push_back(b);
    event["breadcrumbs"] = Json{{"values", std::move(values)}};
  }
  event["sdk"] = Json{{"name", kSdkName}, {"version", kSdkVersion}};
}

// Fills the event's own fields first and takes the scope lock only for the shared ones, so the
// caller must not hold that mutex. An empty logger or traceback is left out.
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
    // The exception goes in as a list of one, since "values" is an array in the event format.
    event["exception"] = Json{{"values", Json::array({std::move(value)})}};
    if (!error->traceback.empty()) event["extra"] = Json{{"traceback", error->traceback}};
  }
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  fill_common(event, client, s);
  return event;
}

// The hook runs before outgoing(), so whatever it adds is masked and cut as well. It locks the
// scope, so call this without the mutex held.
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
    // Data is a list and may repeat a name; the last value given wins.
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
  // Tested under the same lock as the append, so nothing is added after the client has been
  // removed.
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
      // The event is sent before this record becomes a breadcrumb, so an error carries the trail
      // that led up to it and not a copy of itself.
      if (record.level >= log::Level::error) {
        capture_event(record.message, sentry_level(record.level), record.logger, record.error);
      }
      push_breadcrumb(breadcrumb(record.message, record.logger, sentry_level(record.level), {}, "log"));
    } catch (...) {
      // Logging must go on whatever telemetry does.
    }
  }
};

// Replaces client, tags and log capture in one locked step, so no event mixes an old client with
// new tags. The user and breadcrumbs are kept. A null client turns sending off.
void install_client(std::shared_ptr<const Client> client, Json tags, bool capture_logs) {
  std::shared_ptr<LogCapture> old_capture;
  std::shared_ptr<LogCapture> new_capture;
  {
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    s.client = std::move(client);
    s.tags = std::move(tags);
    old_capture = std::move(s.capture);
    if (capture_logs) s.capture = new_capture = std::make_shared<LogCapture>();
  }
  // Done after the mutex is released, because LogCapture::emit takes it too. Removing the old
  // observer before adding the new one keeps one record from being captured twice.
  if (old_capture) log::remove_observer(old_capture);
  if (new_capture) log::add_observer(new_capture);
}

// The ids, op and both times are written in any case, the other fields only when they hold
// something. Call it for finished spans, as end is 0 until close_span sets it.
Json finished_span_json(const detail::SpanState& sp) {
  Json j = Json::object();
  j["trace_id"] = sp.trace_id;
  j["span_id"] = sp.span_id;
  j["parent_span_id"] = sp.parent_span_id;
  j["op"] = sp.op;
  if (!sp.description.empty()) j["description"] = sp.description;
  if (!sp.status.empty()) j["status"] = sp.status;
  j["start_timestamp"] = sp.start;
  j["timestamp"] = sp.end;
  if (!sp.tags.empty()) j["tags"] = sp.tags;
  if (!sp.data.empty()) j["data"] = sp.data;
  return j;
}

// The caller must have closed tx already, as its end and status are read here. The transaction's
// own description is not sent; its name is what identifies it.
void send_transaction(const Client& client, const detail::SpanState& tx) {
  Json event = Json::object();
  event["event_id"] = random_hex(16);
  event["type"] = "transaction";
  event["transaction"] = tx.name;
  event["transaction_info"] = Json{{"source", "custom"}};
  event["start_timestamp"] = tx.start;
  event["timestamp"] = tx.end;
  Json trace = Json{{"trace_id", tx.trace_id}, {"span_id", tx.span_id}, {"op", tx.op}, {"status", tx.status}};
  if (!tx.data.empty()) trace["data"] = tx.data;
  event["contexts"] = Json{{"trace", std::move(trace)}};
  Json spans = Json::array();
  // Spans that outlive their transaction are skipped here, and closing them later sends nothing,
  // so they do not appear on the server.
  for (const auto& sp : tx.spans)
    if (sp->finished) spans.push_back(finished_span_json(*sp));
  event["spans"] = std::move(spans);
  if (!tx.measurements.empty()) event["measurements"] = tx.measurements;
  {
    auto& s = scope();
    // The block ends the lock before the hook runs, since remembered_component() locks the same
    // mutex and would wait on itself.
    std::lock_guard lock(s.mutex);
    fill_common(event, client, s);
  }
  // Laid over the scope's tags, so an own "host" tag replaces the process one. A "component" tag
  // is in turn overwritten by the hook when hooks are on.
  for (auto it = tx.tags.begin(); it != tx.tags.end(); ++it) event["tags"][it.key()] = it.value();
  if (client.hooks) event = _before_send_transaction(std::move(event), Hint{});
  detail::enqueue(detail::make_envelope(client.dsn, "transaction", outgoing(std::move(event))));
}

}  // namespace

// --- Span -------------------------------------------------------------------------------------------

void Span::set_tag(const std::string& key, const std::string& value) {
  // Without a state there is nothing to write to, and after close_span the values are frozen.
  if (state_ && !state_->finished) state_->tags[key] = value;
}
void Span::set_data(const std::string& key, Json value) {
  if (state_ && !state_->finished) state_->data[key] = std::move(value);
}
void Span::set_measurement(const std::string& name, double value, const std::string& unit) {
  // An ordinary span drops the call silently, so a body can be given either kind of span.
  if (state_ && state_->transaction && !state_->finished) state_->measurements[name] = Json{{"value", value}, {"unit", unit}};
}
void Span::set_status(const std::string& status) {
  if (state_ && !state_->finished) state_->status = status;
}
std::string Span::status() const {
  // An empty result can mean a span that records nothing or one whose status is not set yet.
  return state_ ? state_->status : std::string();
}
std::string Span::op() const {
  return state_ ? state_->op : std::string();
}
std::string Span::trace_id() const {
  return state_ ? state_->trace_id : std::string();
}
std::string Span::span_id() const {
  return state_ ? state_->span_id : std::string();
}
bool Span::is_transaction() const {
  return state_ && state_->transaction;
}

namespace detail {

// Ids and start time are set for each span, recorded or not, so the body can use them. A
// transaction starts a new trace and ignores `parent`; a child copies its parent's trace id.
Span open_span(bool transaction, const std::string& name, const std::string& op,
               const std::string& description, const Tags& tags, const Data& data,
               const std::shared_ptr<SpanState>& parent) {
  auto sp = std::make_shared<SpanState>();
  sp->transaction = transaction;
  sp->name = name;
  sp->op = op;
  sp->description = description;
  for (const auto& [k, v] : tags) sp->tags[k] = v;
  for (const auto& [k, v] : data) sp->data[k] = v;
  sp->span_id = random_hex(8);
  sp->start = now_seconds();

  auto& s = scope();
  std::lock_guard lock(s.mutex);
  if (transaction) {
    sp->trace_id = random_hex(16);
  } else if (parent) {
    sp->trace_id = parent->trace_id;
    sp->parent_span_id = parent->span_id;
    // The parent may itself be a nested span, so its root is followed instead of climbing parent
    // by parent. lock() gives null once the transaction has been destroyed.
    auto root = parent->transaction ? parent : parent->root.lock();
    // With 1000 spans already held, the next one still runs with valid ids but is not stored. Its
    // root stays empty, so its own children are not recorded either.
    if (root && !root->finished && root->spans.size() < kMaxSpans) {
      sp->root = root;
      root->spans.push_back(sp);
    }
  } else {
    sp->trace_id = random_hex(16);  // no transaction: the span is recorded nowhere
  }
  return Span(sp);
}

// Success overwrites whatever status the body set with "ok"; a failure fills in "internal_error"
// only when the status is empty. Call it once per span: a second call on a transaction would send
// it again.
void close_span(const Span& span, bool failed) {
  const auto& sp = span.state();
  if (!sp) return;
  // A body that failed after setting its own status (a 429's "resource_exhausted") keeps it.
  if (!failed)
    sp->status = "ok";
  else if (sp->status.empty())
    sp->status = "internal_error";
  sp->end = now_seconds();
  sp->finished = true;
  std::shared_ptr<const Client> client;
  {
    // Only the pointer is fetched under the lock; send_transaction takes the same mutex later.
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    client = s.client;
  }
  if (!sp->transaction || !client) return;
  try {
    send_transaction(*client, *sp);
  } catch (const std::exception& e) {
    // Telemetry never fails the body's caller.
    log::get("shared.sentry.transport").debug("transaction not sent: {}", e.what());
  }
}

}  // namespace detail

// --- Set-up -----------------------------------------------------------------------------------------

std::string remembered_component() {
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  return s.component;
}

// The component is stored before the DSN is looked at, so it is known even with telemetry off.
// With an empty or malformed DSN the function returns before install_client, and a client set up
// earlier stays in place.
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
    client->dsn = Dsn::parse(dsn_text);
  } catch (const std::invalid_argument& e) {
    log::get("shared.sentry").warning("Sentry disabled: {}", e.what());
    return;
  }
  client->release = component + "@" + version;
  client->server_name = host;
  client->hooks = true;
  install_client(std::move(client), Json{{"component", component}, {"host", host}}, true);
  log::get("shared.sentry")
      .info("Sentry initialized: component={} host={} release={}@{}", component, host, component, version);
}

bool client_initialized() {
  return current_client() != nullptr;
}

// The DSN is parsed before anything is installed, so when parse throws, the current client, tags
// and capture are unchanged.
void init_client(const std::string& dsn, const std::string& release) {
  auto client = std::make_shared<Client>();
  client->dsn = Dsn::parse(dsn);
  client->release = release;
  client->server_name = host_name();
  install_client(std::move(client), Json::object(), false);
}

// Goes past the queue through send_now, so the result speaks for this one event. An exception from
// building, the hook or sending is reported as false.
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
    // The error is moved into the hint only after build_event has read it; the hook takes its
    // exception_type tag from there.
    send_event(*client, std::move(event), Hint{std::move(error)});
  } catch (const std::exception& e) {
    // Logged under the transport's name, which LogCapture ignores, so a failed send cannot trigger
    // another event.
    log::get("shared.sentry.transport").debug("event not sent: {}", e.what());
  }
}

// Replaces the whole user: a name or email left empty is absent afterwards, even if an earlier
// call had set it. Without a client the call has no effect.
void set_user_context(const std::string& user_id, const std::string& username, const std::string& email) {
  Json user = Json{{"id", user_id}};
  if (!username.empty()) user["username"] = username;
  if (!email.empty()) user["email"] = email;
  auto& s = scope();
  std::lock_guard lock(s.mutex);
  if (!s.client) return;
  s.user = std::move(user);
}

void add_breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                    const Data& data) {
  push_breadcrumb(breadcrumb(message, category, level, data, "default"));
}

Json _before_send(Json event, const Hint& hint) {
  // Tags of another type, such as a string, are replaced by an empty object, because indexing them
  // by key would throw.
  if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
  // Read at send time and written over any "component" tag already there, so the latest
  // init_sentry call decides it.
  event["tags"]["component"] = remembered_component();
  if (hint.exc_info && !hint.exc_info->type.empty()) event["tags"]["exception_type"] = hint.exc_info->type;
  return event;
}

Json _before_send_transaction(Json event, const Hint&) {
  if (!event.contains("tags") || !event["tags"].is_object()) event["tags"] = Json::object();
  event["tags"]["component"] = remembered_component();
  return event;
}

// The client and log capture go first: push_breadcrumb drops entries without a client, so none can
// slip in after the clearing below. The transport is reset last, outside the scope lock.
void reset_for_tests() {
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

// Telemetry's process scope, shared by its sources: the client options, the tags, user and breadcrumbs,
// the state of an open span, and the event builders every send goes through. Not a public header.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry::detail {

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
  std::weak_ptr<SpanState> root;                  // the transaction a span belongs to
  std::vector<std::shared_ptr<SpanState>> spans;  // a transaction's descendants, in start order
};

// A transaction records at most this many spans; later ones run unrecorded.
inline constexpr std::size_t kMaxSpans = 1000;

struct Client {
  Dsn dsn;
  std::string release;
  std::string environment = "production";
  std::string server_name;
  bool hooks = false;  // _before_send / _before_send_transaction
};

class LogCapture;

struct Scope {
  std::mutex mutex;
  std::shared_ptr<const Client> client;
  std::string component;
  Json tags = Json::object();
  std::optional<Json> user;
  std::deque<Json> breadcrumbs;
  std::shared_ptr<LogCapture> capture;
};

Scope& scope();
std::shared_ptr<const Client> current_client();
double now_seconds();
std::string random_hex(std::size_t bytes);
std::string host_name();

// Everything sent goes through here: credentials masked, then long strings cut.
Json outgoing(Json event);
// Fields every event and transaction carries. Caller holds the scope mutex.
void fill_common(Json& event, const Client& client, const Scope& s);
Json build_event(const Client& client, const std::string& message, const std::string& level,
                 const std::string& logger, const std::optional<log::ErrorInfo>& error);
void send_event(const Client& client, Json event, const Hint& hint);
Json breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                const Data& data, const char* type);
void push_breadcrumb(Json crumb);
// Makes `client` the process's (none: telemetry off); with `capture_logs`, INFO and above of every
// logger become breadcrumbs and ERROR and above events.
void install_client(std::shared_ptr<const Client> client, Json tags, bool capture_logs);

}  // namespace quorvane::telemetry::detail

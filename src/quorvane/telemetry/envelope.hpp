// Packing for Sentry: an event or a transaction as one envelope, ready for the transport.
#pragma once

#include <cstddef>
#include <string>

#include "quorvane/json/json.hpp"
#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry::detail {

// One envelope, but for its header, which is made when it is sent.
struct Outgoing {
  std::string url;
  std::string auth;
  std::string event_id;  // "" when the payload has none
  std::string item;      // the item header and payload lines
};

// Largest item payload sent: breadcrumbs, then spans from the end, are left out to stay below it.
inline constexpr std::size_t kMaxItemBytes = 1024 * 1024 - 1024;

// One envelope holding one item ("event" or "transaction") with its payload. Throws
// std::length_error when the payload cannot be brought below kMaxItemBytes.
Outgoing make_envelope(const Dsn& dsn, const std::string& item_type, Json payload);

// The envelope text, its header stamped now ("sent_at", UTC).
std::string envelope_text(const Outgoing& out);

// The current time as RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.123456Z".
std::string rfc3339_utc_now();

}  // namespace quorvane::telemetry::detail

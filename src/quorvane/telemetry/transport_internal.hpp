// The sending side of telemetry: envelopes, the bounded queue and its drain task, the synchronous
// send of the install check.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "quorvane/json/json.hpp"
#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry::detail {

struct Outgoing {
  std::string url;
  std::string auth;
  std::string event_id;  // "" when the payload has none
  std::string item;      // the item header and payload lines
};

inline constexpr std::size_t kQueueCapacity = 100;
// Bytes the queue may hold besides: a Sentry that hangs for good costs at most this much memory, however
// large the envelopes. One envelope is always taken, whatever its size.
inline constexpr std::size_t kQueueBytes = 512 * 1024;
// Largest item payload sent: breadcrumbs, then spans from the end, are left out to stay below it.
inline constexpr std::size_t kMaxItemBytes = 1024 * 1024 - 1024;

// One envelope holding one item ("event" or "transaction") with its payload. Throws
// std::length_error when the payload cannot be brought below kMaxItemBytes.
Outgoing make_envelope(const Dsn& dsn, const std::string& item_type, Json payload);

// The envelope text, its header stamped now ("sent_at", UTC).
std::string envelope_text(const Outgoing& out);

// The current time as RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.123456Z".
std::string rfc3339_utc_now();

// Queues an envelope for the drain task; drops and counts it when the queue is full (by count or bytes).
void enqueue(Outgoing out);

// Sends at once on a private event loop, waiting at most `timeout`; true on a 2xx answer.
bool send_now(const Outgoing& out, std::chrono::milliseconds timeout);

void reset_transport();

}  // namespace quorvane::telemetry::detail

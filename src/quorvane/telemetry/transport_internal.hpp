// The sending side of telemetry: envelopes, the bounded queue and its drain task, the synchronous
// send of the install check.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quorvane/json/json.hpp"
#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry::detail {

struct Outgoing {
  std::string url;
  std::string auth;
  std::string body;  // the envelope
};

inline constexpr std::size_t kQueueCapacity = 100;

// One envelope holding one item ("event" or "transaction") with its payload.
Outgoing make_envelope(const Dsn& dsn, const std::string& item_type, const Json& payload);

// Queues an envelope for the drain task; drops and counts it when the queue is full.
void enqueue(Outgoing out);

// Sends at once on a private event loop, waiting at most `timeout`; true on a 2xx answer.
bool send_now(const Outgoing& out, std::chrono::milliseconds timeout);

void reset_transport();

}  // namespace quorvane::telemetry::detail

// The sending side of telemetry: the bounded queue of envelopes and its drain task, the synchronous
// send of the install check.
#pragma once

#include <chrono>
#include <cstddef>

#include "quorvane/telemetry/envelope.hpp"

namespace quorvane::telemetry::detail {

inline constexpr std::size_t kQueueCapacity = 100;
// Bytes the queue may hold besides: a Sentry that hangs for good costs at most this much memory, however
// large the envelopes. One envelope is always taken, whatever its size.
inline constexpr std::size_t kQueueBytes = 512 * 1024;

// Queues an envelope for the drain task; drops and counts it when the queue is full (by count or bytes).
void enqueue(Outgoing out);

// Sends at once on a private event loop, waiting at most `timeout`; true on a 2xx answer.
bool send_now(const Outgoing& out, std::chrono::milliseconds timeout);

void reset_transport();

}  // namespace quorvane::telemetry::detail

// A loopback Sentry ingest server on its own thread: accepts envelope POSTs, decodes each envelope into
// its items and answers 200, or, in the hanging modes, reads a request and never answers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorvane/json/json.hpp"

namespace quorvane::testing {

struct EnvelopeItem {
  Json header;
  Json payload;
};

struct ReceivedEnvelope {
  std::string target;
  std::string auth;  // X-Sentry-Auth
  std::string content_type;
  std::string body;  // the envelope as sent
  Json header;
  std::vector<EnvelopeItem> items;
};

// Splits an envelope into its header and items, honouring each item's "length".
// Throws std::runtime_error for a malformed envelope.
ReceivedEnvelope decode_envelope(const std::string& body);

class FakeSentry {
 public:
  // hang_first: holds the first request unanswered and answers the rest.
  enum class Mode { answer, hang, hang_first };
  explicit FakeSentry(Mode mode = Mode::answer);
  ~FakeSentry();
  FakeSentry(const FakeSentry&) = delete;
  FakeSentry& operator=(const FakeSentry&) = delete;

  std::uint16_t port() const;
  // "http://{key}@127.0.0.1:{port}/{project}".
  std::string dsn(const std::string& key = "pubkey123", const std::string& project = "42") const;

  std::vector<ReceivedEnvelope> envelopes() const;
  // Payloads of every item of that type ("event", "transaction"), in arrival order.
  std::vector<Json> items(const std::string& type) const;
  std::size_t requests() const;  // requests read, answered or not
  // Waits (on a condition, not a sleep) until `n` requests have been read; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::testing

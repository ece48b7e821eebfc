// Sentry's envelope format: one envelope per event or transaction, its item cut to the size Sentry
// takes, its header stamped when it is sent.
#include "quorvane/telemetry/envelope.hpp"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvane::telemetry::detail {

namespace {

// Text from logs and child output may hold invalid UTF-8; it is replaced, never a reason to throw.
std::string dump_payload(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Leaves out breadcrumbs, then the last spans, until the payload fits.
std::string fitting_payload(Json& payload) {
  std::string body = dump_payload(payload);
  if (body.size() <= kMaxItemBytes) return body;
  if (payload.contains("breadcrumbs")) {
    payload.erase("breadcrumbs");
    body = dump_payload(payload);
    if (body.size() <= kMaxItemBytes) return body;
  }
  if (payload.contains("spans") && payload["spans"].is_array() && !payload["spans"].empty()) {
    auto& spans = payload["spans"];
    std::size_t spans_size = 0;
    for (const auto& span : spans) spans_size += dump_payload(span).size() + 1;
    const std::size_t rest = body.size() > spans_size ? body.size() - spans_size : 0;
    std::size_t keep = 0;
    std::size_t used = rest;
    for (const auto& span : spans) {
      const std::size_t size = dump_payload(span).size() + 1;
      if (used + size > kMaxItemBytes) break;
      used += size;
      ++keep;
    }
    spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(keep), spans.end());
    body = dump_payload(payload);
    if (body.size() <= kMaxItemBytes) return body;
  }
  throw std::length_error("envelope item too large: " + std::to_string(body.size()) + " bytes");
}

}  // namespace

Outgoing make_envelope(const Dsn& dsn, const std::string& item_type, Json payload) {
  const std::string body = fitting_payload(payload);
  std::string event_id;
  if (payload.contains("event_id") && payload["event_id"].is_string()) event_id = payload["event_id"].get<std::string>();
  const Json item = Json{{"type", item_type}, {"length", body.size()}, {"content_type", "application/json"}};
  return Outgoing{dsn.envelope_url(), dsn.auth_header(), std::move(event_id), item.dump() + "\n" + body + "\n"};
}

std::string envelope_text(const Outgoing& out) {
  Json header = Json::object();
  if (!out.event_id.empty()) header["event_id"] = out.event_id;
  header["sent_at"] = rfc3339_utc_now();
  return header.dump() + "\n" + out.item;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (now - seconds).count());
}

}  // namespace quorvane::telemetry::detail

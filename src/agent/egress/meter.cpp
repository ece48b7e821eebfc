/*
 * Turns the bytes of one API answer into token counts and a cost. Bytes go through feed() as they
 * arrive; a streamed answer is cut into lines and each event parsed at once, while a plain JSON
 * body is held whole until finish(). Both paths end in take(), which updates the shared counts and
 * model name. finish() belongs after the last byte, since it handles what is still pending and
 * only then prices the total.
 */
#include "agent/egress/meter.hpp"

#include <cmath>
#include <cstdint>
#include <exception>

#include "agent/costs/pricing.hpp"
#include "quorvane/json/json.hpp"

namespace quorvane::agent::egress {
namespace {

// A JSON answer larger than this is relayed but not read (no real answer comes near it).
constexpr std::size_t kBodyLimit = std::size_t{32} << 20;

// The counts present in `usage`, over those already in `u` (a delta's totals replace the start's).
void take_counts(const Json& usage, ModelUsage& u) {
  if (!usage.is_object()) return;
  const auto set = [&](const char* key, std::int64_t& field) {
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return;
    const double v = it->get<double>();
    // The range is checked before the cast because converting an out-of-range double to an integer
    // is undefined. Negative, NaN or huge counts become 0, whereas an absent key leaves the
    // earlier count alone.
    field = std::isfinite(v) && v > 0 && v < 1e15 ? static_cast<std::int64_t>(v) : 0;
  };
  u.reported = true;
  set("input_tokens", u.input_tokens);
  set("output_tokens", u.output_tokens);
  set("cache_read_input_tokens", u.cache_read_tokens);
  set("cache_creation_input_tokens", u.cache_creation_tokens);
}

}  // namespace

UsageMeter::UsageMeter(bool event_stream, std::string model) : stream_(event_stream), model_(std::move(model)) {}

void UsageMeter::feed(std::string_view bytes) {
  if (!stream_) {
    if (too_long_ || pending_.size() + bytes.size() > kBodyLimit) {
      // Once set here the flag stays set, so a later small chunk cannot start a fresh body from
      // the middle of the JSON.
      too_long_ = true;
      pending_.clear();
      return;
    }
    pending_.append(bytes);
    return;
  }
  for (const char c : bytes) {
    if (c == '\n') {
      if (!too_long_) line(pending_);
      pending_.clear();
      // An overlong line costs only itself: the newline ends the skipping and the next event is
      // read normally.
      too_long_ = false;
    } else if (pending_.size() < kBodyLimit) {
      pending_ += c;
    } else {
      too_long_ = true;
    }
  }
}

void UsageMeter::line(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (!l.starts_with("data:")) return;
  l.remove_prefix(5);
  if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
  take(std::string(l));
}

void UsageMeter::take(const std::string& json_text) {
  Json j;
  try {
    j = json::parse(json_text);
  } catch (const std::exception&) {
    return;
  }
  if (!j.is_object()) return;
  const auto type = j.find("type");
  const std::string kind = type != j.end() && type->is_string() ? type->get<std::string>() : "";
  const Json* message = nullptr;
  if (kind == "message_start") {
    const auto it = j.find("message");
    if (it != j.end() && it->is_object()) message = &*it;
  } else if (kind == "message") {
    message = &j;
  }
  if (message) {
    const auto model = message->find("model");
    if (model != message->end() && model->is_string() && !model->get<std::string>().empty())
      model_ = model->get<std::string>();
    // Counts are overwritten, not added: output_tokens of 1 here and 50 in a later message_delta
    // give 50, not 51.
    if (const auto usage = message->find("usage"); usage != message->end()) take_counts(*usage, usage_);
  } else if (kind == "message_delta") {
    if (const auto usage = j.find("usage"); usage != j.end()) take_counts(*usage, usage_);
  }
}

ModelUsage UsageMeter::finish() {
  if (stream_) {
    // A stream may end without a final newline, so its last line is still waiting here.
    if (!pending_.empty() && !too_long_) line(pending_);
  } else if (!too_long_) {
    take(pending_);
  }
  pending_.clear();
  ModelUsage u = usage_;
  if (u.reported) {
    u.cost_usd = priced(u, prices_for_model(model_));
    u.num_turns = 1;
  }
  return u;
}

}  // namespace quorvane::agent::egress

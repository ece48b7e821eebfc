// Spans and transactions: their state while open, and the transaction event sent when one closes.
#include "quorvane/telemetry/scope.hpp"

#include "quorvane/telemetry/transport_internal.hpp"

namespace quorvane::telemetry {

// --- Span -------------------------------------------------------------------------------------------

void Span::set_tag(const std::string& key, const std::string& value) {
  // A default-made Span has a null state_, so it is tested first; the finished test then keeps a
  // closed span as it was sent.
  if (state_ && !state_->finished) state_->tags[key] = value;
}
void Span::set_data(const std::string& key, Json value) {
  if (state_ && !state_->finished) state_->data[key] = std::move(value);
}
void Span::set_measurement(const std::string& name, double value, const std::string& unit) {
  // Stored as an object, so 12.5 with "millisecond" becomes {"value": 12.5, "unit":
  // "millisecond"}; the same name set twice keeps the later figure.
  if (state_ && state_->transaction && !state_->finished) state_->measurements[name] = Json{{"value", value}, {"unit", unit}};
}
void Span::set_status(const std::string& status) {
  if (state_ && !state_->finished) state_->status = status;
}
std::string Span::status() const {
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
namespace {

Json finished_span_json(const SpanState& sp) {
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

// Builds the event in a fixed order: own fields, finished children, shared scope fields, own tags,
// hook, then masking and queueing. Each later step may overwrite what an earlier one wrote.
void send_transaction(const Client& client, const SpanState& tx) {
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
  // A child still open when its transaction closes has no end time yet, so it is left out.
  for (const auto& sp : tx.spans)
    if (sp->finished) spans.push_back(finished_span_json(*sp));
  event["spans"] = std::move(spans);
  if (!tx.measurements.empty()) event["measurements"] = tx.measurements;
  {
    auto& s = scope();
    // Held for fill_common only. The hook below reads the component under this same non-recursive
    // mutex, so calling it inside this block would deadlock.
    std::lock_guard lock(s.mutex);
    fill_common(event, client, s);
  }
  // Must follow fill_common, which assigns the whole "tags" object. On an equal key the
  // transaction's tag replaces the scope's.
  for (auto it = tx.tags.begin(); it != tx.tags.end(); ++it) event["tags"][it.key()] = it.value();
  if (client.hooks) event = _before_send_transaction(std::move(event), Hint{});
  enqueue(make_envelope(client.dsn, "transaction", outgoing(std::move(event))));
}

}  // namespace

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
  // Sibling tasks may open spans at once; the lock keeps their appends to root->spans apart.
  std::lock_guard lock(s.mutex);
  if (transaction) {
    sp->trace_id = random_hex(16);
  } else if (parent) {
    sp->trace_id = parent->trace_id;
    sp->parent_span_id = parent->span_id;
    // Descendants are kept flat on the transaction. With transaction T, child A and grandchild B,
    // B's parent_span_id is A's, yet B is stored in T's list.
    auto root = parent->transaction ? parent : parent->root.lock();
    // When this fails the span keeps its ids but gets no root, so spans opened under it find none
    // either and also go unrecorded.
    if (root && !root->finished && root->spans.size() < kMaxSpans) {
      sp->root = root;
      root->spans.push_back(sp);
    }
  } else {
    sp->trace_id = random_hex(16);  // no transaction: the span is recorded nowhere
  }
  return Span(sp);
}

// Status, end time and the finished flag are set before sending, because send_transaction reads
// them. A child span stops there: it goes out with its transaction.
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
    // The client pointer is copied and the lock released, since send_transaction locks the same
    // mutex. The copy keeps the client alive if another is installed meanwhile.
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
}  // namespace quorvane::telemetry

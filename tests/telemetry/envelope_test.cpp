/*
 * Checks how make_envelope packs a payload into an item, how envelope_text puts a header line
 * before it, and how the time stamp is formatted. The tests parse the produced text back and look
 * at single fields, as the envelope header carries a sending time that differs from run to run.
 * One fixed DSN, parsed on first use, serves the envelope tests.
 */
#include "quorvane/telemetry/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::telemetry::detail {
namespace {

const Dsn& dsn() {
  static const Dsn parsed = Dsn::parse("https://public-key@sentry.example/7");
  return parsed;
}

// The item's two lines: its header and its payload, each ended by a line feed.
std::pair<Json, std::string> item_lines(const Outgoing& out) {
  const std::size_t end = out.item.find('\n');
  EXPECT_NE(end, std::string::npos);
  EXPECT_TRUE(out.item.ends_with("\n"));
  // For "{}\n[1]\n" the size is 7 and the first line feed is at 2, so the payload starts at 3 and
  // has 7 - 2 - 2 = 3 bytes.
  return {Json::parse(out.item.substr(0, end)), out.item.substr(end + 1, out.item.size() - end - 2)};
}

TEST(Envelope, OneItemWithItsLengthForTheDsnsEndpoint) {
  const Outgoing out = make_envelope(dsn(), "event", Json{{"event_id", "abc123"}, {"message", "bad \xFF byte"}});
  EXPECT_EQ(out.url, dsn().envelope_url());
  EXPECT_EQ(out.auth, dsn().auth_header());
  EXPECT_EQ(out.event_id, "abc123");
  const auto [header, payload] = item_lines(out);
  EXPECT_EQ(header["type"], "event");
  EXPECT_EQ(header["content_type"], "application/json");
  // The length has to count the payload as written, where one bad byte has become three.
  EXPECT_EQ(header["length"].get<std::size_t>(), payload.size());
  // Invalid UTF-8 is replaced, never a reason to lose the event.
  EXPECT_EQ(Json::parse(payload)["message"], "bad \xEF\xBF\xBD byte");

  const std::string text = envelope_text(out);
  const Json envelope_header = Json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(envelope_header["event_id"], "abc123");
  EXPECT_TRUE(envelope_header.contains("sent_at"));
  EXPECT_EQ(text.substr(text.find('\n') + 1), out.item);

  // A payload without an event_id gives an empty id, and the envelope header then omits the key.
  const Outgoing transaction = make_envelope(dsn(), "transaction", Json{{"spans", Json::array()}});
  EXPECT_EQ(transaction.event_id, "");
  EXPECT_FALSE(Json::parse(envelope_text(transaction).substr(0, envelope_text(transaction).find('\n')))
                   .contains("event_id"));
}

// Too large a payload loses its breadcrumbs first, then its last spans; what cannot fit is refused.
TEST(Envelope, OversizedPayloadsAreCutToFit) {
  // Two halves exceed the limit once the JSON punctuation is added; one fits.
  const std::string half(kMaxItemBytes / 2, 'x');
  struct Case {
    const char* name;
    Json payload;
    bool breadcrumbs_kept;
    std::size_t spans_kept;
  };
  Json spans = Json::array();
  // Each span is a little over a third of the limit, so two fit and a third does not: four are cut
  // to two.
  for (int i = 0; i < 4; ++i) spans.push_back(Json{{"description", std::to_string(i) + std::string(kMaxItemBytes / 3, 's')}});
  const Case cases[] = {
      {"fits as it is", Json{{"breadcrumbs", Json::array({"crumb"})}, {"spans", Json::array({Json{{"d", 1}}})}}, true, 1},
      {"breadcrumbs too large", Json{{"breadcrumbs", Json::array({half, half})}, {"spans", Json::array({Json{{"d", 1}}})}},
       false, 1},
      {"spans too large", Json{{"breadcrumbs", Json::array({half})}, {"spans", spans}}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [header, payload] = item_lines(make_envelope(dsn(), "transaction", c.payload));
    EXPECT_LE(payload.size(), kMaxItemBytes);
    const Json sent = Json::parse(payload);
    EXPECT_EQ(sent.contains("breadcrumbs"), c.breadcrumbs_kept);
    ASSERT_EQ(sent["spans"].size(), c.spans_kept);
    for (std::size_t i = 0; i < c.spans_kept; ++i) EXPECT_EQ(sent["spans"][i], c.payload["spans"][i]);
  }
  // This payload has no breadcrumbs or spans to give up, so one and a half times the limit ends in
  // an exception.
  EXPECT_THROW(make_envelope(dsn(), "event", Json{{"message", half + half + half}}), std::length_error);
}

// "2026-01-02T03:04:05.123456Z", in UTC whatever the local zone.
TEST(Envelope, SentAtIsRfc3339InUtcWithMicroseconds) {
  // The stamp drops what lies below a microsecond; without the same rounding down here, a start at
  // .1234567 would lie after a stamp of .123456.
  const auto before = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const std::string stamp = rfc3339_utc_now();
  const auto after = std::chrono::system_clock::now();
  std::tm tm{};
  int micros = -1;
  char zone = 0;
  ASSERT_EQ(std::sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros, &zone),
            8)
      << stamp;
  EXPECT_EQ(stamp.size(), 27u);
  EXPECT_EQ(zone, 'Z');
  // tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0. timegm then reads
  // the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const auto parsed = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
}

}  // namespace
}  // namespace quorvane::telemetry::detail

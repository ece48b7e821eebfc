/*
 * Checks how a WebSocket URL is split into the parts a connection needs, which URLs are refused,
 * and how URLs are cut down for display. parse_ws_url returns the parts or throws InvalidUrl,
 * whose message must itself be fit to show; the other functions work on plain text.
 */
#include "quorvane/link/ws_url.hpp"

#include <gtest/gtest.h>

namespace quorvane::link {
namespace {

TEST(WsUrl, SplitsWhatAConnectionNeeds) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, host_field, target;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8080/ws/agent/i?key=k", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws/agent/i?key=k"},
      {"wss://pm.example/ws/agent/i?key=a&b=%zz", true, "pm.example", "443", "pm.example", "/ws/agent/i?key=a&b=%zz"},
      {"WSS://pm.example:443/x", true, "pm.example", "443", "pm.example", "/x"},
      {"ws://h?key=k", false, "h", "80", "h", "/?key=k"},
      {"ws://[::1]:9000/a#frag", false, "::1", "9000", "[::1]:9000", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto e = parse_ws_url(c.url);
    EXPECT_EQ(e.secure, c.secure);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.host_field, c.host_field);
    EXPECT_EQ(e.target, c.target);
  }
}

TEST(WsUrl, RejectsUnusableUrlsWithoutQuotingTheQuery) {
  for (const std::string url : {"http://h/a?key=SECRET", "ws:///a?key=SECRET", "ws://h:0/a?key=SECRET",
                                "ws://h:65536/a?key=SECRET", "ws://h:/a?key=SECRET", "ws://u:p@h/a?key=SECRET",
                                "ws://h/a?key=SE\r\nCRET", "ws://h/a?key=SE CRET", "ws://[::1/a?key=SECRET", "ws://h:8x/?key=SECRET"}) {
    SCOPED_TRACE(url);
    try {
      parse_ws_url(url);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidUrl& e) {
      // Looks for "SE" and not the whole value, because two of the URLs break the value right
      // after those letters.
      EXPECT_EQ(std::string(e.what()).find("SE"), std::string::npos) << e.what();
    }
  }
}

TEST(WsUrl, RedactsQuotedUrls) {
  const std::string url = "wss://h/ws/agent/i?key=SECRET";
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {"failed to open " + url + ": refused", "failed to open wss://h/ws/agent/i: refused"},
      {"bad request target /ws/agent/i?key=SECRET", "bad request target /ws/agent/i"},
      {"nothing to hide", "nothing to hide"},
      // The query without its "?": echoed by a peer, or left by a quotation overlapping another copy.
      {"server says key=SECRET is unknown", "server says  is unknown"},
      {"wss://h/ws/agent/i?k" + url, "wss://h/ws/agent/i?kwss://h/ws/agent/i"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.text, url), c.expected);
  EXPECT_EQ(url_without_query(url), "wss://h/ws/agent/i");
  // A URL without a query leaves nothing to redact, so the text comes back unchanged.
  EXPECT_EQ(redact_url("x ws://h/a x", "ws://h/a"), "x ws://h/a x");
}

TEST(WsUrl, UserInformationIsNeverShown) {
  EXPECT_EQ(shown_url("wss://agent:PASS@h:9/ws/agent/i?key=K#f"), "wss://h:9/ws/agent/i");
  EXPECT_EQ(shown_url("ws://h/a?key=K"), "ws://h/a");
  try {
    parse_ws_url("ws://agent:PASS@h/a");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidUrl& e) {
    EXPECT_EQ(std::string(e.what()), "ws://h/a isn't a valid WebSocket URL: user information is not supported");
  }
}

}  // namespace
}  // namespace quorvane::link

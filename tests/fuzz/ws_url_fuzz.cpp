// The agent-link URL: whatever the text, neither an error nor a shown or redacted form carries the
// query (where the key lives), and an accepted URL gives a request target without white space.
#include "check.hpp"
#include "quorvane/link/ws_url.hpp"

using namespace quorvane;

namespace {

bool has_control(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::string url(parts.next());
  const std::string around(parts.next());
  const auto query_at = url.find('?');
  // A key worth hiding: long enough that it cannot turn up elsewhere by chance.
  const std::string key = query_at == std::string::npos ? "" : url.substr(query_at + 1);
  const bool secret = key.size() >= 8 && url.substr(0, query_at).find(key) == std::string::npos &&
                      around.find(key) == std::string::npos;

  const auto shown = link::shown_url(url);
  FUZZ_CHECK(shown.find_first_of("?#") == std::string::npos, "shown URL keeps a query or fragment");
  FUZZ_CHECK(!secret || shown.find(key) == std::string::npos, "shown URL carries the key");

  const auto redacted = link::redact_url(around + url + around + url, url);
  // The key may only turn up where the text without the queries spells it by chance.
  const std::string base(link::url_without_query(url));
  FUZZ_CHECK(!secret || (around + base + around + base).find(key) != std::string::npos ||
                 redacted.find(key) == std::string::npos,
             "redacted text carries the key");

  try {
    const auto endpoint = link::parse_ws_url(url);
    FUZZ_CHECK(!endpoint.host.empty(), "endpoint without a host");
    FUZZ_CHECK(!endpoint.port.empty(), "endpoint without a port");
    FUZZ_CHECK(!endpoint.target.empty() && endpoint.target.front() == '/', "target does not start with /");
    FUZZ_CHECK(!has_control(endpoint.target) && !has_control(endpoint.host_field),
               "request line or Host header with white space or control characters");
  } catch (const link::InvalidUrl& e) {
    // The shown URL (checked above), then one of the fixed reasons: nothing else of the URL.
    const std::string_view what = e.what();
    FUZZ_CHECK(what.starts_with(shown), "error does not start with the shown URL");
    const auto why = what.substr(shown.size());
    FUZZ_CHECK(why.starts_with(" isn't a valid WebSocket URL: ") && why.size() < 96, "error quotes more of the URL");
  }
  return 0;
}

// The Sentry DSN: a refused DSN never quotes its key, and an accepted one names a key, a host and a
// project that the envelope URL and auth header are built from.
#include <stdexcept>

#include "check.hpp"
#include "quorvane/telemetry/telemetry.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(fuzz::as_text(data, size));
  telemetry::Dsn dsn;
  try {
    dsn = telemetry::Dsn::parse(input);
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.rfind("invalid Sentry DSN: ", 0) == 0, "error does not say what it is about");
    FUZZ_CHECK(what.size() < 64, "error quotes the DSN");
    return 0;
  }
  FUZZ_CHECK(dsn.scheme == "http" || dsn.scheme == "https", "scheme is not http or https");
  // Like the reference readers, the key is everything before the last "@" up to a ":".
  FUZZ_CHECK(!dsn.public_key.empty() && dsn.public_key.find_first_of(":/") == std::string::npos,
             "public key is empty or holds a separator");
  FUZZ_CHECK(!dsn.host.empty() && dsn.host.find_first_of("@/") == std::string::npos, "host is empty or holds a separator");
  FUZZ_CHECK(!dsn.project_id.empty() && dsn.project_id.find('/') == std::string::npos, "bad project id");
  FUZZ_CHECK(dsn.path.empty() || dsn.path.back() == '/', "path without its trailing slash");
  const auto url = dsn.envelope_url();
  FUZZ_CHECK(url.rfind(dsn.scheme + "://" + dsn.host + "/", 0) == 0, "envelope URL does not start at the host");
  FUZZ_CHECK(dsn.auth_header().find("sentry_key=" + dsn.public_key + ",") != std::string::npos,
             "auth header does not carry the key");
  return 0;
}

// The Sentry DSN and the two things it gives a sender: the envelope endpoint and the auth header.
#include <stdexcept>
#include <string>

#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry {

namespace {

[[noreturn]] void bad(const char* why) {
  throw std::invalid_argument(std::string("invalid Sentry DSN: ") + why);
}

}  // namespace

Dsn Dsn::parse(const std::string& text) {
  Dsn dsn;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string::npos) bad("no scheme");
  dsn.scheme = text.substr(0, scheme_end);
  if (dsn.scheme != "http" && dsn.scheme != "https") bad("scheme is not http or https");

  std::string rest = text.substr(scheme_end + 3);
  // Query and fragment go first, so that a "/" or "@" inside them cannot be taken for a separator
  // below.
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string::npos) rest.resize(cut);

  const auto slash = rest.find('/');
  if (slash == std::string::npos) bad("no project id");
  const std::string authority = rest.substr(0, slash);
  const std::string path = rest.substr(slash + 1);

  // The last "@" ends the user part, so the host never contains one.
  const auto at = authority.rfind('@');
  if (at == std::string::npos) bad("no public key");
  std::string userinfo = authority.substr(0, at);
  // An old-style DSN carries "key:secret"; only the public key is used.
  if (const auto colon = userinfo.find(':'); colon != std::string::npos) userinfo.resize(colon);
  if (userinfo.empty()) bad("no public key");
  dsn.public_key = userinfo;

  dsn.host = authority.substr(at + 1);
  if (dsn.host.empty() || dsn.host.front() == ':') bad("no host");
  // A host ending in "]" is a bracketed IPv6 address without a port, and its colons separate
  // nothing. A port is checked here but stays part of host.
  if (const auto colon = dsn.host.rfind(':'); colon != std::string::npos && dsn.host.back() != ']') {
    const std::string port = dsn.host.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) bad("bad port");
  }

  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const auto last = trimmed.rfind('/');
  dsn.project_id = last == std::string::npos ? trimmed : trimmed.substr(last + 1);
  // Keeps its closing "/", or is empty, because envelope_url() puts "api/" straight behind it:
  // "sub/" gives "/sub/api/42/envelope/".
  dsn.path = last == std::string::npos ? "" : trimmed.substr(0, last + 1);
  if (dsn.project_id.empty()) bad("no project id");
  return dsn;
}

std::string Dsn::envelope_url() const {
  return scheme + "://" + host + "/" + path + "api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=quorvane-native/1.0";
}

}  // namespace quorvane::telemetry

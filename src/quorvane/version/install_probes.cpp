// What each component of the install check stands for in this build, and how its probe proves it:
//   orm         the platform's relational mapping (db records over libpqxx): the libpq runtime loads
//               and answers with its version, and the schema metadata holds its 26 records. libpq is
//               loaded for the question and unloaded again, so a program that never opens a database
//               does not carry it (and its Kerberos, LDAP and GnuTLS) for its whole life
//   validation  the checks that records rely on: the JSON reader accepts a document and rejects a
//               truncated one, the UTF-8 check rejects a malformed sequence
//   settings    the settings loader builds a record from an explicit environment (no .env present)
//   anthropic   the Messages API client is built for an explicit root (nothing is sent)
//   http        the HTTP client's pieces: an Asio TCP socket opens, a TLS client context is created,
//               and the trust store OpenSSL will use holds a certificate (a bundle file) or exists (a
//               directory); the store itself is parsed on the first TLS connection, not here
//   retry       the marketplace retry policy retries a server error and not a client error
//   dotenv      the .env reader parses quoting, escapes, comments and a reference
//   jwt         OpenSSL's HMAC-SHA256 (the JWT signature) reproduces an RFC 4231 test vector
//   crypto      OpenSSL initialises, SHA-256 reproduces its FIPS 180-2 test vector, the random
//               generator is seeded
//   websocket   Beast's WebSocket client stream is constructed over an open TCP socket
//   telemetry   the Sentry client parses a DSN and derives its envelope address
//   migrations  the schema tool renders the DDL of every enumeration and table
#include "quorvane/version/install_probes.hpp"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "quorvane/anthropic/client.hpp"
#include "quorvane/config/dotenv.hpp"
#include "quorvane/config/settings.hpp"
#include "quorvane/db/schema.hpp"
#include "quorvane/freelancer/client.hpp"
#include "quorvane/freelancer/errors.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/telemetry/telemetry.hpp"
#include "quorvane/text/text.hpp"

namespace quorvane::install_check {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  char byte[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

// The soname of the libpq runtime libpqxx is built on; it has not changed since PostgreSQL 8.2.
constexpr char LIBPQ_SONAME[] = "libpq.so.5";

bool libpq_answers() {
  void* handle = ::dlopen(LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  using Version = int (*)();
  const auto version = reinterpret_cast<Version>(::dlsym(handle, "PQlibVersion"));
  const bool answers = version != nullptr && version() > 0;
  ::dlclose(handle);
  return answers;
}

bool orm() {
  if (!libpq_answers()) return false;
  const auto& schema = db::Base();
  return schema.tables.size() == 26 && db::tables::PortfolioProject.position("name") != std::string::npos;
}

bool validation() {
  const Json doc = json::parse(R"({"name": "probe-skill", "tech_stack": ["c++"]})");
  if (doc.at("name") != "probe-skill") return false;
  try {
    json::parse(R"({"name": )");
    return false;
  } catch (const std::exception&) {
  }
  return text::is_valid_utf8("caf\xC3\xA9") && !text::is_valid_utf8("caf\xC3\x28");
}

bool settings() {
  const auto record =
      config::Settings::load({{"sentry_org_slug", "probe"}}, "/nonexistent/quorvane-probe/.env");
  return record.sentry_org_slug == "probe" &&
         std::holds_alternative<std::int64_t>(record.freelancer_user_id) &&
         record.ws_url.starts_with("wss://");
}

bool anthropic() {
  anthropic::ClientOptions options;
  options.base_url = "http://127.0.0.1:9";
  const anthropic::Client client("probe-key", options);
  return client.base_url() == "http://127.0.0.1:9";
}

std::string setting_or(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : fallback;
}

// Where OpenSSL's default verify paths point (SSL_CERT_FILE, SSL_CERT_DIR, else the built-in places):
// a bundle file that starts with a readable certificate, or a directory that exists.
bool trust_store_present() {
  const std::string file = setting_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  if (std::FILE* in = std::fopen(file.c_str(), "r")) {
    X509* first = PEM_read_X509(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    if (first != nullptr) {
      X509_free(first);
      return true;
    }
  }
  ERR_clear_error();
  const std::string dirs = setting_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::error_code ec;
    if (end > start && std::filesystem::is_directory(dirs.substr(start, end - start), ec)) return true;
    start = end + 1;
  }
  return false;
}

bool http() {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.open(net::ip::tcp::v4());
  const bool open = socket.is_open();
  socket.close();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  return open && context != nullptr && trust_store_present();
}

bool retry() {
  using freelancer::FreelancerAPIError;
  using freelancer::FreelancerClient;
  return FreelancerClient::_is_retryable(std::make_exception_ptr(FreelancerAPIError(503, "probe"))) &&
         !FreelancerClient::_is_retryable(std::make_exception_ptr(FreelancerAPIError(404, "probe")));
}

bool dotenv() {
  const auto parsed = config::dotenv::parse("export A='x # y' # note\nB=\"l1\\nl2\"\nC=${A}!\n");
  const auto values = config::dotenv::resolve(parsed.bindings, {});
  const config::dotenv::Values expected = {{"A", "x # y"}, {"B", "l1\nl2"}, {"C", "x # y!"}};
  return parsed.invalid_lines.empty() && values == expected;
}

bool jwt() {
  // RFC 4231, test case 2.
  static constexpr char key[] = "Jefe";
  static constexpr char data[] = "what do ya want for nothing?";
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                        EVP_MAC_free);
  if (!mac) return false;
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  if (!ctx) return false;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key), sizeof key - 1, params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data), sizeof data - 1) != 1 ||
      EVP_MAC_final(ctx.get(), out, &size, sizeof out) != 1) {
    return false;
  }
  return hex(out, size) == "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
}

bool crypto() {
  if (OPENSSL_init_crypto(0, nullptr) != 1) return false;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  if (!md) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest("abc", 3, out, &size, md.get(), nullptr) != 1) return false;
  unsigned char random[16];
  return hex(out, size) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" &&
         RAND_bytes(random, sizeof random) == 1;
}

bool websocket() {
  net::io_context io;
  beast::websocket::stream<beast::tcp_stream, false> ws(io);
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  beast::get_lowest_layer(ws).socket().open(net::ip::tcp::v4());
  const bool open = beast::get_lowest_layer(ws).socket().is_open();
  beast::get_lowest_layer(ws).close();
  return open;
}

bool telemetry_client() {
  const auto dsn = telemetry::Dsn::parse("https://probekey@127.0.0.1:9/42");
  return dsn.envelope_url() == "https://127.0.0.1:9/api/42/envelope/";
}

bool migrations() {
  const auto& schema = db::Base();
  for (const auto* type : schema.enums) {
    if (db::create_enum_sql(*type).find("CREATE TYPE") == std::string::npos) return false;
  }
  for (const auto* table : schema.tables) {
    if (db::create_table_sql(*table).find(table->name()) == std::string::npos) return false;
  }
  return !schema.tables.empty();
}

}  // namespace

const std::array<Component, 12>& components() {
  static const std::array<Component, 12> list = {{
      {"orm", orm},
      {"validation", validation},
      {"settings", settings},
      {"anthropic", anthropic},
      {"http", http},
      {"retry", retry},
      {"dotenv", dotenv},
      {"jwt", jwt},
      {"crypto", crypto},
      {"websocket", websocket},
      {"telemetry", telemetry_client},
      {"migrations", migrations},
  }};
  return list;
}

}  // namespace quorvane::install_check

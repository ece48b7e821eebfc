#include "quorvane/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quorvane/http/client.hpp"

namespace quorvane::http::tls {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct CachedContext {
  std::string cert_file;
  std::string cert_dir;
  std::shared_ptr<boost::asio::ssl::context> context;
};

// "0a1b2c3d.0": the name OpenSSL looks a CA up by (its subject hash) in a certificate directory.
bool hashed_name(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 8 || name.size() == 9) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : (i > 8 && (c < '0' || c > '9'))) return false;
  }
  return true;
}

// Whether any directory of a ':'-separated list holds a hashed entry.
bool has_hashed_entries(const std::string& dirs) {
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dirs.substr(start, end - start), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (hashed_name(it->path().filename().string())) return true;
    }
    start = end + 1;
  }
  return false;
}

// Trust anchors. A bundle named by SSL_CERT_FILE is loaded whole. Otherwise, when the certificate
// directory holds hashed entries (Debian's /etc/ssl/certs has one for every certificate of its bundle),
// only the directory is used: OpenSSL then reads the one CA a chain needs, found by its subject hash,
// instead of parsing the whole bundle (some 140 certificates) into memory on the first connection.
// Without hashed entries it is OpenSSL's default: the bundle file and the directory.
void load_trust_anchors(boost::asio::ssl::context& ctx) {
  const std::string file = env_or_empty(X509_get_default_cert_file_env());
  std::string dirs = env_or_empty(X509_get_default_cert_dir_env());
  if (dirs.empty()) dirs = X509_get_default_cert_dir();
  if (file.empty() && has_hashed_entries(dirs) && SSL_CTX_load_verify_dir(ctx.native_handle(), dirs.c_str()) == 1) return;
  ctx.set_default_verify_paths();
}

std::shared_ptr<boost::asio::ssl::context> make_client_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  load_trust_anchors(*ctx);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

std::atomic<bool> release_after_use{false};
std::atomic<int> tls_in_use{0};

struct Span {
  std::uintptr_t start;
  std::uintptr_t end;
};

struct Libraries {
  std::vector<std::uintptr_t> addresses;  // one address inside each library
  std::vector<Span> spans;
};

// The loadable segments that are never written, of every object that holds one of the addresses:
// whole pages only, so a page shared with a written (relocated) segment is never touched.
int collect_read_only_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto& libraries = *static_cast<Libraries*>(data);
  const auto inside = [&](std::uintptr_t address) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const auto& ph = info->dlpi_phdr[i];
      const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      if (ph.p_type == PT_LOAD && address >= start && address < start + ph.p_memsz) return true;
    }
    return false;
  };
  if (std::none_of(libraries.addresses.begin(), libraries.addresses.end(), inside)) return 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) / page * page;
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) / page * page;
    if (end > start) libraries.spans.push_back({start, end});
  }
  return 0;
}

const std::vector<Span>& tls_library_spans() {
  static const std::vector<Span> spans = [] {
    Libraries libraries;
    libraries.addresses = {reinterpret_cast<std::uintptr_t>(&SSL_CTX_new),
                           reinterpret_cast<std::uintptr_t>(&ERR_get_error)};
    ::dl_iterate_phdr(collect_read_only_segments, &libraries);
    return libraries.spans;
  }();
  return spans;
}

}  // namespace

std::shared_ptr<boost::asio::ssl::context> client_context() {
  // One thread uses this in the agent, but tests and the stand-in stack may call it from several.
  static thread_local CachedContext cached;
  auto file = env_or_empty("SSL_CERT_FILE");
  auto dir = env_or_empty("SSL_CERT_DIR");
  if (!cached.context || cached.cert_file != file || cached.cert_dir != dir) {
    cached = CachedContext{std::move(file), std::move(dir), make_client_context()};
  }
  return cached.context;
}

void warm_up() {
  const InUse in_use;
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // The library context keeps what a context fetched after the context is gone.
  SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}

void release_pages_after_use(bool on) {
  release_after_use = on;
}

std::size_t release_library_pages() {
  std::size_t released = 0;
  for (const auto& span : tls_library_spans()) {
    // These pages are never written, so dropping them loses nothing: a private file mapping that was
    // not written reads the same file pages back on its next fault.
    if (::madvise(reinterpret_cast<void*>(span.start), span.end - span.start, MADV_DONTNEED) == 0) {
      released += span.end - span.start;
    }
  }
  return released;
}

InUse::InUse() {
  ++tls_in_use;
}

InUse::~InUse() {
  // Only once every user is done: a release under a handshake in progress would read the pages back.
  if (--tls_in_use == 0 && release_after_use) release_library_pages();
}

void prepare_client(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  const bool is_address = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_address) {
    // SNI carries names only; an address must appear as an IP entry of the certificate.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      throw TlsError("cannot set the expected peer address " + host);
    }
    return;
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) throw TlsError("cannot set SNI for " + host);
  if (SSL_set1_host(ssl, host.c_str()) != 1) throw TlsError("cannot set the expected peer name " + host);
}

std::string describe_failure(SSL* ssl, const boost::system::error_code& ec) {
  if (ssl != nullptr) {
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
    }
  }
  return ec.message();
}

}  // namespace quorvane::http::tls

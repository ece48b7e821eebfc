// The TLS client side shared by every outgoing connection (https here, wss on the agent link):
// peers are verified against OpenSSL's default store, so SSL_CERT_FILE and SSL_CERT_DIR work,
// with SNI and a host-name (or IP address) check on every connection.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace quorvane::http::tls {

// The client context: TLS 1.2 or later, peer verification on, the default verify paths loaded.
// Shared while SSL_CERT_FILE and SSL_CERT_DIR stay the same; rebuilt when either changes.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Loads OpenSSL's configuration and providers and fills its caches of fetched algorithms, as the
// first context does: on a thread of its own at start-up, that cost (most of a first TLS
// connection's) leaves the first connection's path. Verification is untouched.
void warm_up();

// From now on, once no TLS request or connection opening of ours is in progress (InUse), the pages of
// the TLS libraries' code and constant data go back out of this process. For a process that idles
// between a few connections (the agent): those pages, some 3 MiB mostly paged in by a first
// handshake, otherwise stay resident for good. Nothing else changes.
void release_pages_after_use(bool on = true);

// Held while a TLS request or connection opening is in progress; the last one to end releases the
// pages when release_pages_after_use() was called.
class InUse {
 public:
  InUse();
  ~InUse();
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
};

// Unmaps the resident pages of libssl's and libcrypto's segments that are never written (code,
// constant data); they come back from the page cache on their next use. Returns the size of the
// ranges released.
std::size_t release_library_pages();

// Prepares one client connection to `host` (a name or an IP address, without brackets): SNI for
// names, and the name or address the peer's certificate must carry. Throws TlsError.
void prepare_client(SSL* ssl, const std::string& host);

// A readable reason for a failed handshake: the certificate verdict when there is one.
std::string describe_failure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace quorvane::http::tls

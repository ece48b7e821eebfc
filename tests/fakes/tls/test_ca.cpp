/*
 * Builds a throwaway TLS certificate authority in memory with OpenSSL and lets it sign server
 * certificates. Each certificate takes the same path: a fresh P-256 key, an unsigned certificate,
 * its extensions, the signature, then PEM text. Signing has to come last because the signature
 * covers everything set before it. The CA's key stays inside the object, while issue() returns a
 * leaf's key together with its certificate. The OpenSSL steps that go through check() throw
 * std::runtime_error when they fail.
 */
#include "fakes/tls/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <fstream>
#include <stdexcept>

namespace quorvane::fakes {
namespace {

// These deleters let unique_ptr release OpenSSL objects through their own free functions, also
// when check() throws halfway through building one.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that some values are computed from: "hash" reads the subject's public key and
// "keyid" the issuer's key identifier, so both must be in place before the call.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // The certificate takes its own copy, appended at the end (-1), so the extension is still ours
  // to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate. A null issuer makes it name itself as issuer, as a root does.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  // The counter is shared by all CAs of the process, so no two certificates made in it carry the
  // same serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Validity starts an hour back, so a peer whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // `name` points into the certificate, so the entry added above is already its subject; a
  // self-issued certificate must copy it only now, once it is complete.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// X509_sign returns the signature's length, and 0 on failure.
void sign(X509* cert, EVP_PKEY* key) {
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
}

std::string cert_to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM writing");
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, hence the copy by size before the BIO
  // goes away.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM writing");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = new_cert(impl_->key.get(), common_name, nullptr);
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The "keyid" of every leaf is taken from this identifier, so the CA must have it before issue()
  // runs.
  add_extension(impl_->cert.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  sign(impl_->cert.get(), impl_->key.get());
  impl_->pem = cert_to_pem(impl_->cert.get());
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const {
  return impl_->pem;
}

// The first name also becomes the common name. With an empty list the common name is "test server"
// and there is no subject alternative name.
TlsIdentity TestCa::issue(const std::vector<std::string>& names) const {
  auto key = new_key();
  auto cert = new_cert(key.get(), names.empty() ? "test server" : names.front(), impl_->cert.get());
  std::string san;
  for (const auto& name : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + name;
  }
  add_extension(cert.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid");
  if (!san.empty()) add_extension(cert.get(), impl_->cert.get(), NID_subject_alt_name, san);
  sign(cert.get(), impl_->key.get());
  return TlsIdentity{cert_to_pem(cert.get()), key_to_pem(key.get())};
}

// Replaces an existing file. `dir` must exist already: otherwise the stream fails to open and this
// throws.
std::filesystem::path TestCa::write_cert(const std::filesystem::path& dir, const std::string& file) const {
  const auto path = dir / file;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
  return path;
}

}  // namespace quorvane::fakes

// A certificate authority made on the spot for TLS tests: its certificate in PEM (for SSL_CERT_FILE)
// and server identities it signs for names and addresses such as localhost and 127.0.0.1.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::fakes {

// A certificate chain and its private key, both in PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Quorvane Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // A leaf certificate for these DNS names or IP addresses (default 127.0.0.1 and localhost).
  TlsIdentity issue(const std::vector<std::string>& names = {"127.0.0.1", "localhost"}) const;
  // Writes the CA certificate to `dir`/`file` and returns its path (point SSL_CERT_FILE at it).
  std::filesystem::path write_cert(const std::filesystem::path& dir,
                                   const std::string& file = "ca.pem") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::fakes

// What a first TLS connection costs a process, step by step, as the agent's client context makes one:
// OpenSSL's initialisation with its configuration, the context (providers and the algorithms it
// fetches), the trust store (a hashed certificate directory), the handshake with verification of a
// loopback server, the connection freed, another handshake with every page resident, the TLS
// libraries' clean pages released (as the agent does after a request), another handshake that reads
// them back, then the context freed. Each step in a fresh process (this
// program run again), timed, with the resident kB of libcrypto, libssl and the heap after it.
//
//   tls_bench [--runs N]
//
// Prints, per step, the median time over the runs and the memory of the last run.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/http/tls.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Resident {
  long crypto = 0, ssl = 0, heap = 0;
};

Resident resident() {
  std::ifstream smaps("/proc/self/smaps");
  Resident out;
  std::string line, name;
  while (std::getline(smaps, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      const long kb = std::stol(line.substr(4));
      if (name.find("libcrypto") != std::string::npos) out.crypto += kb;
      else if (name.find("libssl") != std::string::npos) out.ssl += kb;
      else if (name == "[heap]") out.heap += kb;
    } else if (line.find('-') < line.find(' ') && line.find(':') != std::string::npos &&
               std::isxdigit(static_cast<unsigned char>(line[0]))) {
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      name.clear();
      std::getline(fields >> std::ws, name);
    }
  }
  return out;
}

// The child: each step, then one line "step<TAB>ms<TAB>crypto<TAB>ssl<TAB>heap".
int child(const char* cert_dir, const char* host_port) {
  auto step = [](const char* name, auto&& action) {
    const auto start = Clock::now();
    const bool ok = action();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const auto r = resident();
    std::printf("%s%s\t%.2f\t%ld\t%ld\t%ld\n", name, ok ? "" : " (FAILED)", ms, r.crypto, r.ssl, r.heap);
  };
  SSL_CTX* ctx = nullptr;
  BIO* bio = nullptr;
  step("loaded, nothing done", [] { return true; });
  step("initialised, configuration read", [] { return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1; });
  step("context: providers, fetched algorithms", [&] { return (ctx = SSL_CTX_new(TLS_client_method())) != nullptr; });
  step("trust store: hashed directory", [&] {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return SSL_CTX_load_verify_dir(ctx, cert_dir) == 1;
  });
  const auto handshake = [&] {
    bio = BIO_new_ssl_connect(ctx);
    BIO_set_conn_hostname(bio, host_port);
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    return BIO_do_handshake(bio) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
  };
  const auto free_connection = [&] {
    BIO_free_all(bio);
    return true;
  };
  step("handshake, peer verified", handshake);
  step("connection freed", free_connection);
  // What the agent does once a TLS request is done, and what the next connection pays for it, beside
  // a next connection with every page still resident.
  step("second handshake, pages resident", handshake);
  step("second connection freed", free_connection);
  step("TLS libraries' clean pages released", [] { return quorvane::http::tls::release_library_pages() > 0; });
  step("third handshake, pages read back", handshake);
  step("third connection freed", free_connection);
  step("context freed", [&] {
    SSL_CTX_free(ctx);
    return true;
  });
  return 0;
}

std::string run_child(const std::string& self, const std::string& dir, const std::string& host_port) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl(self.c_str(), self.c_str(), "--child", dir.c_str(), host_port.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  quorvane::fakes::TestCa ca;
  quorvane::fakes::HttpServerOptions options;
  options.tls = ca.issue();
  quorvane::fakes::BackgroundHttpServer server(
      [](const quorvane::fakes::HttpRequest&) -> boost::asio::awaitable<quorvane::fakes::HttpResponse> {
        co_return quorvane::fakes::HttpResponse::json(200, quorvane::Json::object());
      },
      options);
  // The CA under its subject hash, as Debian's /etc/ssl/certs holds each one.
  const fs::path dir = fs::temp_directory_path() / ("quorvane-tls-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    BIO* in = BIO_new_mem_buf(ca.cert_pem().data(), static_cast<int>(ca.cert_pem().size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr));
    X509_free(cert);
    std::ofstream(dir / name) << ca.cert_pem();
  }
  std::string url = server.url();  // https://127.0.0.1:PORT
  const std::string host_port = url.substr(url.find("//") + 2);

  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> times;
  std::string last;
  for (int r = 0; r < runs; ++r) {
    last = run_child("/proc/self/exe", dir.string(), host_port);
    std::istringstream lines(last);
    for (std::string line; std::getline(lines, line);) {
      const std::string name = line.substr(0, line.find('\t'));
      if (r == 0) names.push_back(name);
      times[name].push_back(std::stod(line.substr(line.find('\t') + 1)));
    }
  }
  fs::remove_all(dir);
  std::printf("%-42s %9s %10s %8s %8s\n", "step (each in a fresh process)", "ms", "libcrypto", "libssl", "heap");
  std::istringstream lines(last);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, ms, crypto, ssl, heap;
    std::getline(fields, name, '\t');
    fields >> ms >> crypto >> ssl >> heap;
    auto t = times[name];
    std::sort(t.begin(), t.end());
    std::printf("%-42s %9.2f %7s kB %5s kB %5s kB\n", name.c_str(), t[t.size() / 2], crypto.c_str(), ssl.c_str(),
                heap.c_str());
  }
  return 0;
}

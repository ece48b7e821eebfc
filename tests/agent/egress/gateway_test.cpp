// The build's one way out against loopback servers speaking the real protocols: the Messages API over
// verified TLS with the key added by the agent, usage read from JSON and streamed answers, the per-run
// budget, the egress proxy's refusals by the address it would connect to.
#include "agent/egress/gateway.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/egress/meter.hpp"
#include "fakes/http/http_server.hpp"
#include "fakes/tls/test_ca.hpp"
#include "quorvane/json/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::agent::egress {
namespace {

namespace ip = boost::asio::ip;
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A connected Unix socket to `path` (blocking).
int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  EXPECT_LT(p.size(), sizeof(addr.sun_path));
  std::copy(p.begin(), p.end(), addr.sun_path);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
  return fd;
}

void send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<std::size_t>(n);
  }
}

// Reads until `until` appears in what was read, or the peer closes.
std::string read_until(int fd, std::string_view until) {
  std::string out;
  char buffer[4096];
  while (out.find(until) == std::string::npos) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string exchange(const fs::path& socket, const std::string& request, std::string_view until) {
  const int fd = connect_unix(socket);
  send_all(fd, request);
  std::string answer = read_until(fd, until);
  ::close(fd);
  return answer;
}

std::string messages_request(const std::string& body, const std::string& key = "sk-ant-placeholder") {
  return "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:41801\r\nx-api-key: " + key +
         "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Priced as Sonnet: 5000 in, 2000 out, 10000 cache reads, 534 cache writes = $0.0500025.
const Json kTurnUsage = {{"input_tokens", 5000},
                         {"output_tokens", 2000},
                         {"cache_read_input_tokens", 10000},
                         {"cache_creation_input_tokens", 534}};
constexpr double kTurnUsd = 0.0500025;

fakes::HttpResponse json_answer() {
  return fakes::HttpResponse::json(200, Json{{"type", "message"},
                                             {"model", "claude-sonnet-4-5"},
                                             {"content", Json::array()},
                                             {"usage", kTurnUsage}});
}

std::string sse_body() {
  const Json start = {{"type", "message_start"},
                      {"message",
                       {{"model", "claude-sonnet-4-5"},
                        {"usage",
                         {{"input_tokens", 5000},
                          {"output_tokens", 1},
                          {"cache_read_input_tokens", 10000},
                          {"cache_creation_input_tokens", 534}}}}}};
  const Json delta = {{"type", "message_delta"}, {"usage", {{"output_tokens", 2000}}}};
  return "event: message_start\ndata: " + json::dump_compact(start) + "\n\nevent: message_delta\ndata: " +
         json::dump_compact(delta) + "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

struct Upstream {
  fakes::TestCa ca;
  TempDir dir{"quorvane-gateway"};
  std::optional<ScopedEnv> cert_file;
  std::unique_ptr<fakes::BackgroundHttpServer> server;
  explicit Upstream(bool stream) {
    cert_file.emplace("SSL_CERT_FILE", ca.write_cert(dir.path()).string());
    fakes::HttpServerOptions options;
    options.tls = ca.issue();
    server = std::make_unique<fakes::BackgroundHttpServer>(
        [stream](const fakes::HttpRequest&) -> boost::asio::awaitable<fakes::HttpResponse> {
          if (!stream) co_return json_answer();
          fakes::HttpResponse r;
          r.status = 200;
          r.headers = {{"Content-Type", "text/event-stream"}};
          r.body = sse_body();
          co_return r;
        },
        options);
  }
};

GatewaySettings model_settings(const std::string& url) {
  GatewaySettings s;
  s.upstream = url + "/base/";
  s.api_key = "sk-ant-REAL-KEY";
  return s;
}

TEST(Gateway, AddsTheKeyOverVerifiedTlsAndCountsEveryAnswer) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "json");
    Upstream api(stream);
    Gateway gateway(model_settings(api.server->url()));
    TempDir runs("quorvane-gateway-run");
    const auto run = gateway.open_run(runs / "relay", std::nullopt);
    for (int turn = 0; turn < 2; ++turn) {
      const std::string answer = exchange(run->model_socket(), messages_request(R"({"model":"claude-sonnet-4-5"})"),
                                          "\r\n0\r\n\r\n");
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      EXPECT_NE(answer.find(stream ? "message_delta" : "\"usage\""), std::string::npos) << answer;
    }
    const auto requests = api.server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/base/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key").value_or(""), "sk-ant-REAL-KEY");
    EXPECT_EQ(requests[0].header("accept-encoding").value_or(""), "identity");
    const RunTally tally = run->tally();
    EXPECT_EQ(tally.requests, 2);
    EXPECT_EQ(tally.usage.output_tokens, 4000);
    EXPECT_EQ(tally.usage.cache_creation_tokens, 1068);
    ASSERT_TRUE(tally.usage.cost_usd);
    EXPECT_NEAR(*tally.usage.cost_usd, 2 * kTurnUsd, 1e-9);
  }
}

TEST(Gateway, RefusesAnUntrustedApiCertificate) {
  Upstream api(false);
  fakes::TestCa other("Some Other CA");
  TempDir dir("quorvane-gateway-ca");
  ScopedEnv untrusted("SSL_CERT_FILE", other.write_cert(dir.path()).string());
  Gateway gateway(model_settings(api.server->url()));
  const auto run = gateway.open_run(dir / "relay", std::nullopt);
  const std::string answer = exchange(run->model_socket(), messages_request("{}"), "\r\n\r\n{");
  EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;
  EXPECT_EQ(api.server->requests().size(), 0u);
}

TEST(Gateway, StopsARunOnceItsBudgetIsSpent) {
  Upstream api(true);
  Gateway gateway(model_settings(api.server->url()));
  TempDir runs("quorvane-gateway-run");
  const auto run = gateway.open_run(runs / "relay", 0.10);
  std::vector<std::string> statuses;
  for (int turn = 0; turn < 4; ++turn) {
    const std::string answer = exchange(run->model_socket(), messages_request("{}"), "\r\n0\r\n\r\n");
    statuses.push_back(answer.substr(0, 12));
    if (turn >= 2) {
      EXPECT_NE(answer.find(kBudgetSpent), std::string::npos) << answer;
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 400", "HTTP/1.1 400"}));
  EXPECT_EQ(api.server->requests().size(), 2u);
  const RunTally tally = run->tally();
  EXPECT_TRUE(tally.budget_stopped);
  EXPECT_NEAR(tally.usage.cost_usd.value_or(0), 2 * kTurnUsd, 1e-9);
}

// A streamed answer's first event reaches the build while the API still holds back the rest.
TEST(Gateway, RelaysAStreamedAnswerAsItArrives) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::promise<void> first_seen;
  auto seen = first_seen.get_future();
  std::thread api([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    read_until(fd, "\r\n\r\n");
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string first = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
    send_all(fd, fmt::format("{:x}\r\n{}\r\n", first.size(), first));
    seen.wait_for(std::chrono::seconds(10));
    send_all(fd, "0\r\n\r\n");
    ::close(fd);
  });
  GatewaySettings s = model_settings("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  Gateway gateway(s);
  TempDir runs("quorvane-gateway-run");
  const auto run = gateway.open_run(runs / "relay", std::nullopt);
  const int fd = connect_unix(run->model_socket());
  send_all(fd, messages_request("{}"));
  const std::string first = read_until(fd, "\"ping\"}");
  EXPECT_NE(first.find("\"ping\"}"), std::string::npos) << first;
  first_seen.set_value();
  EXPECT_NE(read_until(fd, "\r\n0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  ::close(fd);
  api.join();
  ::close(listener);
}

// --- egress ---------------------------------------------------------------------------------------

TEST(EgressPolicy, JudgesTheAddressNotTheName) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"93.184.215.14", true},     {"2606:4700::6810:84e5", true}, {"127.0.0.1", false},   {"127.8.9.10", false},
      {"::1", false},              {"10.1.2.3", false},            {"172.20.0.1", false},  {"192.168.1.1", false},
      {"100.64.0.1", false},       {"100.100.100.200", false},     {"169.254.169.254", false},
      {"fd00:ec2::254", false},    {"fe80::1", false},             {"0.0.0.0", false},     {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},    {"224.0.0.1", false},           {"255.255.255.255", false},
      {"2002:a00:1::", false},     {"64:ff9b::a00:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(public_address(ip::make_address(c.address)), c.allowed) << c.address;

  std::string error;
  const auto allow = parse_policy("allow", "pypi.org, *.pythonhosted.org", error);
  ASSERT_TRUE(allow) << error;
  EXPECT_FALSE(host_refused(*allow, "PyPI.org"));
  EXPECT_FALSE(host_refused(*allow, "files.pythonhosted.org"));
  EXPECT_TRUE(host_refused(*allow, "pythonhosted.org.evil.example"));
  EXPECT_TRUE(host_refused(*allow, "evil.example"));
  EXPECT_TRUE(host_refused(*parse_policy("none", "", error), "pypi.org"));
  EXPECT_FALSE(host_refused(*parse_policy("", "", error), "pypi.org"));
  EXPECT_FALSE(parse_policy("everything", "", error));
  EXPECT_NE(error.find("build_egress must be open, allow or none"), std::string::npos);
}

TEST(EgressProxy, RefusesTheHostsNetworkAndCarriesWhatIsAllowed) {
  fakes::BackgroundHttpServer site([](const fakes::HttpRequest& r) -> boost::asio::awaitable<fakes::HttpResponse> {
    co_return fakes::HttpResponse::text(200, "site says hello to " + r.target);
  });
  const std::string port = std::to_string(site.port());
  TempDir dir("quorvane-egress");
  testing::write_file(dir / "hosts", "127.0.0.1 loopback.test\n10.0.0.7 private.test\n169.254.169.254 metadata.test\n"
                                     "93.184.215.14 public.test\n");
  ScopedEnv hosts("QUORVANE_EGRESS_HOSTS_FILE", (dir / "hosts").string());
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    Mode mode = Mode::open;
    bool loopback_allowed = false;  // the seam: the test's loopback site stands for the internet
  };
  const Case cases[] = {
      {"loopback by address", "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"loopback by name", "CONNECT loopback.test:" + port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"private by name", "GET http://private.test/ HTTP/1.1\r\nHost: private.test\r\n\r\n", "HTTP/1.1 403"},
      {"metadata by address", "GET http://169.254.169.254/latest/meta-data/ HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"metadata by name", "CONNECT metadata.test:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"ipv6 loopback", "CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n", "HTTP/1.1 403"},
      {"egress none", "CONNECT public.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403", Mode::none},
      {"not allowed", "CONNECT public.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403", Mode::allow},
      {"origin form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"plain http allowed", "GET http://loopback.test:" + port + "/pkg?v=1 HTTP/1.1\r\nHost: loopback.test\r\n\r\n",
       "HTTP/1.1 200", Mode::open, true},
      {"tunnel allowed",
       "CONNECT loopback.test:" + port + " HTTP/1.1\r\n\r\nGET /tunnel HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 Connection established", Mode::open, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatewaySettings s;
    s.upstream = "http://127.0.0.1:9";
    s.policy.mode = c.mode;
    if (c.loopback_allowed) s.address_allowed = [](const ip::address&) { return true; };
    Gateway gateway(s);
    const auto run = gateway.open_run(dir / "relay", std::nullopt);
    const std::string answer = exchange(run->egress_socket(), c.request, "\x01");
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    if (c.loopback_allowed) {
      EXPECT_NE(answer.find("site says hello to /"), std::string::npos) << answer;
      EXPECT_EQ(run->tally().egress_refused, 0);
    } else {
      EXPECT_NE(answer.find("egress refused"), std::string::npos) << answer;
      EXPECT_EQ(run->tally().egress_refused, 1);
    }
  }
  // Nothing refused ever reached the site.
  for (const auto& r : site.requests()) EXPECT_TRUE(r.target == "/pkg?v=1" || r.target == "/tunnel") << r.target;
  EXPECT_EQ(site.requests().size(), 2u);
}

TEST(UsageMeter, ReadsUsageSplitAnywhere) {
  const std::string body = sse_body();
  for (std::size_t split : {std::size_t{1}, std::size_t{7}, body.size()}) {
    UsageMeter meter(true, "");
    for (std::size_t i = 0; i < body.size(); i += split) meter.feed(std::string_view(body).substr(i, split));
    const ModelUsage u = meter.finish();
    EXPECT_TRUE(u.reported);
    EXPECT_EQ(u.input_tokens, 5000);
    EXPECT_EQ(u.output_tokens, 2000);
    EXPECT_NEAR(u.cost_usd.value_or(0), kTurnUsd, 1e-9);
  }
  UsageMeter none(false, "claude-sonnet-4-5");
  none.feed("{\"type\":\"error\"}");
  EXPECT_FALSE(none.finish().reported);
}

}  // namespace
}  // namespace quorvane::agent::egress

// What the build's way to the model costs: a Messages API request through the agent's gateway (its Unix
// socket, the key added, the answer relayed chunk by chunk and its usage read) beside the same request
// sent straight to the same loopback API, in one run. One kept-alive connection each, as the CLI keeps
// one; the relay inside the sandbox (socat) adds one more local hop on top, not measured here.
//
//   gateway_bench [--requests N]
//
// Rows: a request's latency p50 and p99 (a small JSON answer), and the time until the first event of a
// streamed answer arrives.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/egress/gateway.hpp"
#include "fakes/http/http_server.hpp"
#include "rows.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quorvane::bench::Row;

int connect_tcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// One request on `fd` and its whole answer (Content-Length or chunked); `first_event` is set when the
// first "data:" arrives.
void exchange(int fd, const std::string& request, Clock::time_point* first_event) {
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  std::string in;
  char buffer[16384];
  std::size_t body_start = std::string::npos;
  long length = -1;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) std::abort();
    in.append(buffer, static_cast<std::size_t>(n));
    if (first_event && in.find("data:") != std::string::npos) {
      *first_event = Clock::now();
      first_event = nullptr;
    }
    if (body_start == std::string::npos) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      const auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::atol(in.c_str() + cl + 16);
    }
    if (length >= 0 ? in.size() - body_start >= static_cast<std::size_t>(length) : in.ends_with("\r\n0\r\n\r\n"))
      return;
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 2000;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--requests") requests = std::atoi(argv[i + 1]);

  const std::string usage =
      R"({"input_tokens":1234,"output_tokens":56,"cache_read_input_tokens":900,"cache_creation_input_tokens":78})";
  std::string events = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-sonnet-4-5\","
                       "\"usage\":" + usage + "}}\n\n";
  for (int i = 0; i < 20; ++i)
    events += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
              "\"text_delta\",\"text\":\"word \"}}\n\n";
  events += "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":56}}\n\n";
  quorvane::fakes::BackgroundHttpServer api(
      [&](const quorvane::fakes::HttpRequest& r) -> boost::asio::awaitable<quorvane::fakes::HttpResponse> {
        quorvane::fakes::HttpResponse out;
        if (r.body.find("\"stream\":true") != std::string::npos) {
          out.headers = {{"Content-Type", "text/event-stream"}};
          out.body = events;
        } else {
          out.headers = {{"Content-Type", "application/json"}};
          out.body = R"({"type":"message","model":"claude-sonnet-4-5","content":[],"usage":)" + usage + "}";
        }
        co_return out;
      });

  quorvane::agent::egress::GatewaySettings settings;
  settings.upstream = api.url();
  settings.api_key = "sk-ant-bench";
  quorvane::agent::egress::Gateway gateway(settings);
  std::string dir = (std::filesystem::temp_directory_path() / "quorvane-gateway-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  auto run = gateway.open_run(std::filesystem::path(dir) / "relay", std::nullopt);

  const auto request = [](bool stream) {
    const std::string body = std::string(R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":)") +
                             (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":"hello"}]})";
    return "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nx-api-key: sk-ant-placeholder\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string plain = request(false);
  const std::string streamed = request(true);

  struct Path {
    const char* name;
    int fd;
    std::vector<double> latency_ms;
    std::vector<double> first_event_ms;
  };
  Path paths[] = {{"direct", connect_tcp(api.port()), {}, {}}, {"gateway", connect_unix(run->model_socket()), {}, {}}};
  for (int i = 0; i < requests + 100; ++i) {
    for (auto& p : paths) {  // interleaved, so that both see the same machine
      const auto start = Clock::now();
      exchange(p.fd, plain, nullptr);
      const auto done = Clock::now();
      Clock::time_point first;
      const auto stream_start = Clock::now();
      exchange(p.fd, streamed, &first);
      if (i < 100) continue;  // warm-up
      p.latency_ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
      p.first_event_ms.push_back(std::chrono::duration<double, std::milli>(first - stream_start).count());
    }
  }
  for (auto& p : paths) ::close(p.fd);
  const auto counted = run->tally();
  run.reset();
  std::filesystem::remove_all(dir);

  const auto& direct = paths[0];
  const auto& through = paths[1];
  std::printf("gateway_bench: %d requests each way, interleaved; the gateway counted %d requests, $%.4f\n", requests,
              counted.requests, counted.usage.cost_usd.value_or(0));
  const double p50 = percentile(through.latency_ms, 0.5), p50d = percentile(direct.latency_ms, 0.5);
  const double p99 = percentile(through.latency_ms, 0.99), p99d = percentile(direct.latency_ms, 0.99);
  const double fe = percentile(through.first_event_ms, 0.5), fed = percentile(direct.first_event_ms, 0.5);
  std::printf("request latency ms: direct p50 %.3f p99 %.3f; gateway p50 %.3f p99 %.3f\n", p50d, p99d, p50, p99);
  std::printf("first streamed event ms (p50): direct %.3f; gateway %.3f\n", fed, fe);
  quorvane::bench::print_row(Row{"model request via the agent, p50", p50, p50d, "ms", "<= direct + 3 ms", p50 - p50d <= 3});
  quorvane::bench::print_row(Row{"model request via the agent, p99", p99, p99d, "ms", "<= direct + 5 ms", p99 - p99d <= 5});
  quorvane::bench::print_row(
      Row{"first streamed event via the agent, p50", fe, fed, "ms", "<= direct + 3 ms", fe - fed <= 3});
  return 0;
}

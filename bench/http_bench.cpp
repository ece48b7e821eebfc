// The HTTP client's keep-alive GET against a raw Beast loop (one connection, write request, read
// response) on the same loopback server, which runs on a thread of its own.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "collect.hpp"
#include "fakes/http/http_server.hpp"
#include "quorvane/http/client.hpp"
#include "rows.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

using namespace quorvane;

constexpr int BATCH = 200;  // requests per benchmark iteration

fakes::BackgroundHttpServer& server() {
  static fakes::BackgroundHttpServer s([](const fakes::HttpRequest&) -> net::awaitable<fakes::HttpResponse> {
    co_return fakes::HttpResponse::json(200, Json{{"status", "ok"}, {"items", Json::array({1, 2, 3})}});
  });
  return s;
}

// Runs one batch on `io` and fails the benchmark when the batch throws.
void run_batch(benchmark::State& state, net::io_context& io, net::awaitable<void> batch) {
  std::exception_ptr error;
  net::co_spawn(io, std::move(batch), [&](std::exception_ptr e) { error = e; });
  io.restart();
  io.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
    }
  }
}

void BM_ClientKeepAliveGet(benchmark::State& state) {
  net::io_context io;
  http::Pool pool(io.get_executor());
  const std::string url = server().url() + "/api/v1/portfolio/pending-instructions";
  for (auto _ : state) {
    run_batch(state, io, [&]() -> net::awaitable<void> {
      for (int i = 0; i < BATCH; ++i) {
        http::Request request;
        request.url = url;
        request.headers = {{"X-API-Key", "bench"}};
        const auto response = co_await pool.request(std::move(request));
        if (response.status != 200 || response.body.empty()) throw std::runtime_error("bad response");
      }
    }());
  }
  if (pool.connections_opened() != 1) state.SkipWithError("the pool did not keep its connection");
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_ClientKeepAliveGet)->UseRealTime();

void BM_RawBeastKeepAliveGet(benchmark::State& state) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), server().port()));
  beast::flat_buffer buffer;
  for (auto _ : state) {
    run_batch(state, io, [&]() -> net::awaitable<void> {
      for (int i = 0; i < BATCH; ++i) {
        beast::http::request<beast::http::empty_body> request{beast::http::verb::get,
                                                              "/api/v1/portfolio/pending-instructions", 11};
        request.set(beast::http::field::host, "127.0.0.1");
        request.set("X-API-Key", "bench");
        co_await beast::http::async_write(stream, request, net::use_awaitable);
        beast::http::response<beast::http::string_body> response;
        co_await beast::http::async_read(stream, buffer, response, net::use_awaitable);
        if (response.result_int() != 200 || response.body().empty()) throw std::runtime_error("bad response");
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * BATCH);
}
BENCHMARK(BM_RawBeastKeepAliveGet)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quorvane::bench::Collect collect;
  benchmark::RunSpecifiedBenchmarks(&collect);
  benchmark::Shutdown();
  if (collect.has("BM_ClientKeepAliveGet/real_time") && collect.has("BM_RawBeastKeepAliveGet/real_time")) {
    const double ours = collect.counter("BM_ClientKeepAliveGet/real_time", "items_per_second");
    const double raw = collect.counter("BM_RawBeastKeepAliveGet/real_time", "items_per_second");
    quorvane::bench::print_row({"HTTP client keep-alive GET (vs raw Beast loop)", ours, raw, "req/s",
                                ">= 0.8x raw", ours >= 0.8 * raw});
  }
  return 0;
}

// The current span of a task. A span's body runs as a task of its own on an executor that carries the
// span, so whatever that task (and any task it starts from its executor) opens nests under it, however
// other tasks interleave on the loop. Everything else about the executor is the loop's own.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "quorvane/telemetry/telemetry.hpp"

namespace quorvane::telemetry::detail {

namespace net = boost::asio;

namespace {

class ScopedExecutor {
 public:
  ScopedExecutor(net::any_io_executor inner, std::shared_ptr<SpanState> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <class Property>
  auto query(const Property& property) const -> decltype(net::query(std::declval<const net::any_io_executor&>(), property)) {
    return net::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> decltype(net::require(std::declval<const net::any_io_executor&>(), property), ScopedExecutor(*this)) {
    return ScopedExecutor(net::any_io_executor(net::require(inner_, property)), span_);
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> decltype(net::prefer(std::declval<const net::any_io_executor&>(), property), ScopedExecutor(*this)) {
    return ScopedExecutor(net::any_io_executor(net::prefer(inner_, property)), span_);
  }

  friend bool operator==(const ScopedExecutor& a, const ScopedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_ == b.span_;
  }
  friend bool operator!=(const ScopedExecutor& a, const ScopedExecutor& b) noexcept { return !(a == b); }

  const net::any_io_executor& inner() const { return inner_; }
  const std::shared_ptr<SpanState>& span() const { return span_; }

 private:
  net::any_io_executor inner_;
  std::shared_ptr<SpanState> span_;
};

}  // namespace

std::shared_ptr<SpanState> current_span(const net::any_io_executor& executor) {
  if (const auto* scoped = executor.target<ScopedExecutor>()) return scoped->span();
  return nullptr;
}

net::any_io_executor loop_executor(const net::any_io_executor& executor) {
  if (const auto* scoped = executor.target<ScopedExecutor>()) return scoped->inner();
  return executor;
}

net::awaitable<void> run_in_scope(std::shared_ptr<SpanState> span, net::awaitable<void> body) {
  const auto executor = co_await net::this_coro::executor;
  co_await net::co_spawn(ScopedExecutor(loop_executor(executor), std::move(span)), std::move(body),
                         net::use_awaitable);
}

}  // namespace quorvane::telemetry::detail

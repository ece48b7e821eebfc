// One stream type for plain and TLS connections. Beast's HTTP and WebSocket code is compiled once per
// stream type it runs over, and is the costliest code of the project to compile; over this type it is
// compiled once, and each read or write of the connection reaches the real stream through one
// virtual call. A stream has at most one read and one write in progress, as Asio's streams require.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace boost::asio::ssl {
class context;
}
namespace boost::beast {
template <class NextLayer>
class ssl_stream;
}

namespace quorvane::asio {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The buffers of the operation in progress, kept by the stream: the real stream's operation copies
// this view, not the buffers.
template <class Buffer>
struct BufferView {
  const Buffer* first = nullptr;
  const Buffer* last = nullptr;
  const Buffer* begin() const { return first; }
  const Buffer* end() const { return last; }
};

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  // A handler of any type, bound to its own executor as an any_io_executor: the real streams post to
  // it, and Asio 1.81 cannot post to the executor an erased handler brings of its own.
  using IoHandler = boost::asio::executor_binder<
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>, executor_type>;
  using DoneHandler =
      boost::asio::executor_binder<boost::asio::any_completion_handler<void(boost::system::error_code)>, executor_type>;

  struct Impl {
    virtual ~Impl() = default;
    virtual boost::beast::tcp_stream& tcp() = 0;
    virtual TlsStream* tls() = 0;
    virtual void read_some(BufferView<boost::asio::mutable_buffer> buffers, IoHandler handler) = 0;
    virtual void write_some(BufferView<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
    virtual void teardown(boost::beast::role_type role, boost::system::error_code& ec) = 0;
  };

  // A plain TCP stream, or TLS over TCP with `context` (which must outlive the stream); either
  // unconnected, or over a connected socket (a server's accepted one).
  static AnyStream plain(const executor_type& executor);
  static AnyStream plain(boost::asio::ip::tcp::socket socket);
  static AnyStream tls(const executor_type& executor, boost::asio::ssl::context& context);
  static AnyStream tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;
  ~AnyStream();

  executor_type get_executor() { return impl_->tcp().get_executor(); }
  // The TCP stream under any TLS: its socket and Beast's per-operation time limits.
  boost::beast::tcp_stream& tcp() { return impl_->tcp(); }
  // The TLS stream, for its handshake and its native handle; null for a plain stream.
  TlsStream* tls() { return impl_->tls(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          read_buffers_.assign(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b));
          impl_->read_some({read_buffers_.data(), read_buffers_.data() + read_buffers_.size()},
                           erase<IoHandler>(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          write_buffers_.assign(boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b));
          impl_->write_some({write_buffers_.data(), write_buffers_.data() + write_buffers_.size()},
                            erase<IoHandler>(std::move(handler)));
        },
        token, buffers);
  }

  // How Beast closes the connection under it (found by argument-dependent lookup).
  friend void beast_close_socket(AnyStream& stream) {
    boost::system::error_code ignored;
    stream.tcp().socket().close(ignored);
  }
  friend void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& ec) {
    stream.impl_->teardown(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
    stream.impl_->teardown(role, stream.erase<DoneHandler>(std::decay_t<Handler>(std::forward<Handler>(handler))));
  }

 private:
  template <class Erased, class Handler>
  Erased erase(Handler handler) {
    const executor_type executor = boost::asio::get_associated_executor(handler, get_executor());
    return Erased(boost::asio::executor_arg, executor, typename Erased::target_type(std::move(handler)));
  }

  explicit AnyStream(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  std::vector<boost::asio::mutable_buffer> read_buffers_;
  std::vector<boost::asio::const_buffer> write_buffers_;
};

}  // namespace quorvane::asio

/*
 * Puts a Beast TCP or TLS stream behind AnyStream::Impl, so that code over AnyStream need not name
 * the real type. The factory functions choose the StreamImpl instance. After that a read or write
 * goes through AnyStream, which stores the buffers and erases the handler's type, to the virtual
 * method here, which starts the real operation.
 */
#include "quorvane/asio/any_stream.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace quorvane::asio {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

template <class Stream>
class StreamImpl final : public AnyStream::Impl {
 public:
  // Takes whatever the real stream is built from: an executor or a connected socket, followed by
  // the TLS context for a TlsStream.
  template <class... Args>
  explicit StreamImpl(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  beast::tcp_stream& tcp() override {
    // The choice must fall at compile time, as the two returns would not both compile for the same
    // Stream.
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  TlsStream* tls() override {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      return &stream_;
    } else {
      return nullptr;
    }
  }

  void read_some(BufferView<boost::asio::mutable_buffer> buffers, AnyStream::IoHandler handler) override {
    // Only the two pointers of the view are copied, so the array behind them must stay unchanged
    // until the operation completes.
    stream_.async_read_some(buffers, std::move(handler));
  }

  void write_some(BufferView<boost::asio::const_buffer> buffers, AnyStream::IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

  void teardown(beast::role_type role, AnyStream::DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, stream_, std::move(handler));
  }

  void teardown(beast::role_type role, error_code& ec) override {
    using beast::websocket::teardown;
    // Without the using-declaration the member of the same name would hide Beast's function.
    teardown(role, stream_, ec);
  }

 private:
  Stream stream_;
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnyStream::~AnyStream() = default;

AnyStream AnyStream::plain(const executor_type& executor) {
  return AnyStream(std::make_unique<StreamImpl<beast::tcp_stream>>(executor));
}

AnyStream AnyStream::plain(boost::asio::ip::tcp::socket socket) {
  return AnyStream(std::make_unique<StreamImpl<beast::tcp_stream>>(std::move(socket)));
}

AnyStream AnyStream::tls(const executor_type& executor, boost::asio::ssl::context& context) {
  return AnyStream(std::make_unique<StreamImpl<TlsStream>>(executor, context));
}

AnyStream AnyStream::tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context) {
  return AnyStream(std::make_unique<StreamImpl<TlsStream>>(std::move(socket), context));
}

}  // namespace quorvane::asio

// Asio's TLS implementation, on its own so that a program without TLS does not pull it (and OpenSSL)
// in.
#include <boost/asio/ssl/impl/src.hpp>

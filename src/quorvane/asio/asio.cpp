// Asio's implementation, compiled once here rather than inline in every source that does I/O
// (BOOST_ASIO_SEPARATE_COMPILATION, set for all our code).
#include <boost/asio/impl/src.hpp>

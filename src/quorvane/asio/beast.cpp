// Beast's implementation, compiled once here (BOOST_BEAST_SEPARATE_COMPILATION, set for all our code).
#include <boost/beast/src.hpp>

// Boost.URL compiled into the library rather than loaded as a shared object: one copy of the parts
// we call, and one shared library fewer mapped into every program.
#include <boost/url/src.hpp>

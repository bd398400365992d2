// Boost.URL compiled into this library: Debian ships its headers with Boost, the library
// itself in a package of its own.
#include <boost/url/src.hpp>

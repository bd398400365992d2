// The out-of-line parts of Asio and Beast, built once for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

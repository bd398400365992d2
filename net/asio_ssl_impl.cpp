// The out-of-line parts of Asio's TLS streams, which the shared Asio build leaves out.
#include <boost/asio/ssl/impl/src.hpp>

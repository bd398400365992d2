#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace conservation {

// The three reports. Each runs its lookups one after the other and writes its documents only
// once all of them have returned. Each begins only when the log has room (see handlers.cpp);
// one whose client leaves before then ends without a print.
boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r);
boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r);
boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request& r);

}  // namespace conservation

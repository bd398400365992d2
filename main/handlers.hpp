#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"

namespace conservation {

// The three reports. The country and species reports run their two lookups at once (with their
// prints in the order of one after the other), the diagnostics one after the other; each writes
// its documents only once all of its lookups have returned. Each begins only when the log has room
// (see handlers.cpp); one whose client leaves before then ends without a print. Each takes its
// lookups' client, settings and cache from the request's loop context (webapp::LookupContext).
boost::asio::awaitable<void> viewHandler(http::ResponseWriter& w, const http::Request& r);
boost::asio::awaitable<void> speciesHandler(http::ResponseWriter& w, const http::Request& r);
boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter& w, const http::Request& r);

}  // namespace conservation

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "http/router.hpp"

namespace http {

struct ServeOptions {
  // Event-loop threads, one io_context each; 0 means one per hardware thread it may use.
  unsigned threads = 0;
  // Runs each event loop on its own thread. It must call io.run(); it may set up what lives
  // beside the loop for the thread's lifetime (for example a per-thread upstream client).
  std::function<void(boost::asio::io_context& io)> runLoop;
};

// Listens on `address` ("host:port", an empty host meaning every interface, IPv4 and IPv6)
// and serves `router` for the life of the process, with no limit on connections and no time
// limits. Returns only when serving fails, with the error's text.
std::string serve(std::string_view address, const Router& router, const ServeOptions& options = {});

}  // namespace http

#include <csignal>
#include <cstdlib>
#include <string>

#include "client/client.hpp"
#include "client/global_init.hpp"
#include "console/dated_line.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"
#include "webapp/addresses.hpp"
#include "webapp/start.hpp"

int main() {
  webapp::Start = webapp::Instant::now();
  http::Router routes = conservation::makeRoutes();
  const std::string port = "8080";
  const std::string address = ":" + port;

  // A client that has gone away must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  client::initGlobal();
  http::ServeOptions options;
  options.runLoop = [](boost::asio::io_context& io) {
    // This loop's upstream client: its connection pool for both upstream services.
    client::Client upstream(io, client::ClientOptions{.extraCaFile = webapp::extraTrustedCaFile});
    io.run();
  };
  std::string failure = http::serve(address, routes, options);
  console::printDatedError(failure);
  return EXIT_FAILURE;
}

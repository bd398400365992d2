#include <cstdlib>
#include <string>

#include "console/dated_line.hpp"
#include "http/server.hpp"
#include "main/routes.hpp"
#include "webapp/start.hpp"

int main() {
  webapp::Start = webapp::Instant::now();
  http::Router routes = conservation::makeRoutes();
  const std::string port = "8080";
  std::string failure = http::serve(":" + port, routes);
  console::printDatedError(failure);
  return EXIT_FAILURE;
}

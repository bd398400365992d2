/*
 * Builds the router by value: each registration ties a path to a handler and a short name, and the
 * caller owns the result.
 */
#include "main/routes.hpp"

#include "main/greeting.hpp"
#include "main/handlers.hpp"

namespace conservation {

http::Router makeRoutes() {
  http::Router router;
  router.handle("/", defaultHandler, "greeting");
  router.handle("/conservation/v1/country/", viewHandler, "country");
  router.handle("/conservation/v1/species/", speciesHandler, "species");
  router.handle("/conservation/v1/diag/", diagnosticHandler, "diag");
  return router;
}

}  // namespace conservation

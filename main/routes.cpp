#include "main/routes.hpp"

#include "main/greeting.hpp"
#include "main/handlers.hpp"

namespace conservation {

http::Router makeRoutes() {
  http::Router router;
  router.handle("/", defaultHandler);
  router.handle("/conservation/v1/country/", viewHandler);
  router.handle("/conservation/v1/species/", speciesHandler);
  router.handle("/conservation/v1/diag/", diagnosticHandler);
  return router;
}

}  // namespace conservation

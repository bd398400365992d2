#include "main/handlers.hpp"

namespace conservation {

// The reports are filled in once their lookups exist.
boost::asio::awaitable<void> viewHandler(http::ResponseWriter&, const http::Request&) { co_return; }
boost::asio::awaitable<void> speciesHandler(http::ResponseWriter&, const http::Request&) {
  co_return;
}
boost::asio::awaitable<void> diagnosticHandler(http::ResponseWriter&, const http::Request&) {
  co_return;
}

}  // namespace conservation

#pragma once

#include "http/router.hpp"

namespace conservation {

// The service's route table: the greeting on "/", then the three reports.
http::Router makeRoutes();

}  // namespace conservation

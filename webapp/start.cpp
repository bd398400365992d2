#include "webapp/start.hpp"

namespace webapp {

Instant Start;

}  // namespace webapp

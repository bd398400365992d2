#pragma once

namespace client {

// Initialises libcurl for the process. Idempotent and thread-safe; call it from main before
// starting the event-loop threads (each Client calls it too).
void initGlobal();

}  // namespace client

#pragma once

// OpenSSL's heap, by the source line that allocated each block still held: what a connection's
// OpenSSL state is made of.
#include <cstddef>
#include <map>
#include <string>

namespace bench {

// Counts OpenSSL's allocations from now on; to be called before OpenSSL allocates anything.
void trackOpenSslHeap();
bool trackingOpenSslHeap();

// OpenSSL's bytes held now, by "file:line".
std::map<std::string, std::size_t> openSslHeap();

// Prints what OpenSSL holds more than at `before`, per one of `count` (connections), by the
// line that allocated it, largest first.
void printOpenSslGrowth(const std::map<std::string, std::size_t>& before, long count,
                        const char* what);

}  // namespace bench

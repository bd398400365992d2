/*
 * Runs curl_global_init once, as the initialiser of a local static that concurrent callers wait
 * for; failure aborts the process.
 */
#include "client/global_init.hpp"

#include <cstdio>
#include <cstdlib>

#include <curl/curl.h>

namespace client {

void initGlobal() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("client: curl_global_init failed\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)done;
}

}  // namespace client

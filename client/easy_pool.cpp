/*
 * Hands out the handle given back last, and cleans up on destruction whatever handles are still
 * idle.
 */
#include "client/easy_pool.hpp"

namespace client {

EasyPool::~EasyPool() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
}

CURL* EasyPool::take() {
  if (idle_.empty()) return nullptr;
  CURL* easy = idle_.back();
  idle_.pop_back();
  return easy;
}

void EasyPool::give(CURL* easy) {
  if (idle_.size() < kKept) {
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

}  // namespace client

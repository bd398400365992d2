#pragma once

#include <cstddef>
#include <vector>

#include <curl/curl.h>

namespace client {

// A loop's easy handles kept for reuse once their request is done: a new request needs only
// its own address and data pointers set, not all of the client's options again.
class EasyPool {
 public:
  EasyPool() = default;
  ~EasyPool();
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;

  // An idle handle, or nullptr when there is none.
  CURL* take();
  // Keeps `easy` for the next request, or cleans it up when enough are kept.
  void give(CURL* easy);

 private:
  static constexpr std::size_t kKept = 64;
  std::vector<CURL*> idle_;
};

}  // namespace client

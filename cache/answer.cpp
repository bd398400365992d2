#include "cache/answer.hpp"

namespace cache {
namespace {

// What malloc adds to each block it hands out (its header and rounding), near enough.
constexpr std::size_t kBlockOverhead = 16;

}  // namespace

std::size_t heapBytes(const std::string& text) {
  // A short string lives inside its object; a longer one in a block of capacity + 1.
  const std::string empty;
  if (text.capacity() <= empty.capacity()) return 0;
  return text.capacity() + 1 + kBlockOverhead;
}

std::size_t heldBytes(const Answer& answer) {
  std::size_t bytes = sizeof(Answer) + heapBytes(answer.body);
  if (answer.error) bytes += heapBytes(*answer.error);
  if (const auto& response = answer.response) {
    bytes += heapBytes(response->protocol) + heapBytes(response->reason);
    if (response->fields.capacity() > 0) {
      bytes += response->fields.capacity() * sizeof(response->fields.front()) + kBlockOverhead;
    }
    for (const auto& [name, value] : response->fields) bytes += heapBytes(name) + heapBytes(value);
  }
  return bytes;
}

}  // namespace cache

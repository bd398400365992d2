#pragma once

#include <cstddef>
#include <string>

namespace webapp {

// What the lookups take from the service's settings: where the two upstream services are, and
// how much of an answer they read. main makes it once from the settings, before serving.
struct LookupSettings {
  std::string gbifBase{};           // GBIF's base address, ending in '/'
  std::string restCountriesBase{};  // REST Countries', ending in '/'
  // The most bytes of decoded body read from one upstream answer; past it the answer is cut
  // short, as a read error.
  std::size_t bodyLimit = std::size_t{16} << 20;
};

// The settings of one event loop's lookups: made on the loop's thread before its first lookup
// and destroyed after its last, with a copy of its own that nothing changes in between. Every
// lookup of the thread reads this one.
class LoopSettings {
 public:
  explicit LoopSettings(LookupSettings settings);
  ~LoopSettings();
  LoopSettings(const LoopSettings&) = delete;
  LoopSettings& operator=(const LoopSettings&) = delete;

  // The settings of the calling thread's loop; throws std::logic_error when it has none.
  static const LookupSettings& current();

 private:
  const LookupSettings settings_;
};

}  // namespace webapp

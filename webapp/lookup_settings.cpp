/*
 * Registers one settings object per thread in a thread-local pointer, which current() reads
 * through, so its reference is valid only while that object lives.
 */
#include "webapp/lookup_settings.hpp"

#include <stdexcept>
#include <utility>

namespace webapp {
namespace {

thread_local const LoopSettings* currentSettings = nullptr;

}  // namespace

LoopSettings::LoopSettings(LookupSettings settings) : settings_(std::move(settings)) {
  // Throwing here leaves the earlier registration in place, since this object's destructor never
  // runs.
  if (currentSettings != nullptr) {
    throw std::logic_error("lookups: settings are already made for this thread");
  }
  currentSettings = this;
}

LoopSettings::~LoopSettings() {
  if (currentSettings == this) currentSettings = nullptr;
}

const LookupSettings& LoopSettings::current() {
  if (currentSettings == nullptr) throw std::logic_error("lookups: no settings on this thread");
  return currentSettings->settings_;
}

}  // namespace webapp

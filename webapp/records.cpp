#include "webapp/records.hpp"

namespace webapp {

ResultList::ResultList(std::initializer_list<Result> entries) {
  slots_.reserve(entries.size());
  for (const Result& r : entries) push_back(r);
}

ResultList::ResultList(const std::vector<Result>& entries) {
  slots_.reserve(entries.size());
  for (const Result& r : entries) push_back(r);
}

void ResultList::push_back(const Result& entry) {
  slots_.emplace_back();
  setSpecies(slots_.size() - 1, entry.Species);
  slots_.back().key = entry.SpeciesKey;
}

void ResultList::resize(std::size_t size) {
  slots_.resize(size);
  if (size == 0) text_.clear();
}

void ResultList::setSpecies(std::size_t i, std::string_view text) {
  std::size_t begin = text_.size();
  text_ += text;
  endSpecies(i, begin);
}

void ResultList::endSpecies(std::size_t i, std::size_t begin) {
  slots_[i].offset = static_cast<std::uint32_t>(begin);
  slots_[i].length = static_cast<std::uint32_t>(text_.size() - begin);
  if (slots_[i].length == 0) slots_[i].offset = 0;
}

bool ResultList::operator==(const ResultList& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (species(i) != other.species(i) || speciesKey(i) != other.speciesKey(i)) return false;
  }
  return true;
}

}  // namespace webapp

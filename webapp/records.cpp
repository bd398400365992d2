/*
 * Keeps entries as fixed-size slots in doubling blocks, with species texts appended to one shared
 * buffer that slots address by offset and length. Growth goes through resize, which allocates
 * blocks and zeroes slots before the species and key are filled in.
 */
#include "webapp/records.hpp"

#include <bit>

namespace webapp {

ResultList::ResultList(std::initializer_list<Result> entries) {
  for (const Result& r : entries) push_back(r);
}

ResultList::ResultList(const std::vector<Result>& entries) {
  for (const Result& r : entries) push_back(r);
}

ResultList::ResultList(const ResultList& other) : text_(other.text_) {
  // Slot offsets stay valid because the text buffer was copied whole, unused bytes included.
  resize(other.size_);
  for (std::size_t i = 0; i < size_; ++i) slot(i) = other.slot(i);
}

ResultList& ResultList::operator=(const ResultList& other) {
  // Copying into a temporary first leaves this list unchanged if an allocation throws.
  if (this != &other) *this = ResultList(other);
  return *this;
}

std::size_t ResultList::blockOf(std::size_t i) {
  // Blocks start at 0, 16, 48: index 47 gives 47 / 16 + 1 = 3, bit width 2, block 1; index 48
  // gives 4, block 2.
  return static_cast<std::size_t>(std::bit_width(i / kFirstBlock + 1)) - 1;
}

void ResultList::push_back(const Result& entry) {
  resize(size_ + 1);
  setSpecies(size_ - 1, entry.Species);
  slot(size_ - 1).key = entry.SpeciesKey;
}

void ResultList::resize(std::size_t size) {
  if (size > size_) {
    const std::size_t needed = blockOf(size - 1) + 1;
    while (blocks_.size() < needed) {
      // Uninitialised: a large block is mapped but not touched until entries are written.
      blocks_.push_back(std::make_unique_for_overwrite<Slot[]>(kFirstBlock << blocks_.size()));
    }
    // Also resets slots left over from an earlier shrink, whose blocks stay allocated.
    for (std::size_t i = size_; i < size; ++i) slot(i) = Slot{0, 0, 0};
  }
  size_ = size;
  if (size == 0) {
    blocks_.clear();
    text_.clear();
  }
}

void ResultList::setSpecies(std::size_t i, std::string_view text) {
  std::size_t begin = text_.size();
  text_ += text;
  endSpecies(i, begin);
}

void ResultList::endSpecies(std::size_t i, std::size_t begin) {
  Slot& s = slot(i);
  s.length = static_cast<std::uint32_t>(text_.size() - begin);
  s.offset = s.length == 0 ? 0 : static_cast<std::uint32_t>(begin);
}

bool ResultList::operator==(const ResultList& other) const {
  if (size() != other.size()) return false;
  // Compares texts, not offsets, since equal lists may have filled their buffers differently.
  for (std::size_t i = 0; i < size(); ++i) {
    if (species(i) != other.species(i) || speciesKey(i) != other.speciesKey(i)) return false;
  }
  return true;
}

}  // namespace webapp

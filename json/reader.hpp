#pragma once
// Streaming JSON reader for the upstream answers. Bodies arrive chunk by chunk; the reader scans
// them as they come, maps the members it knows straight into a record and only validates the
// rest, without building a tree and without recursing on the input's nesting depth.
//
//   json::JsonReader reader(record);
//   reader.feed(chunk1); reader.feed(chunk2); ...
//   json::ReadOutcome outcome = reader.finish();
//
// The record is touched only once the first JSON value of the stream has completed as a
// well-formed object; bytes after that value are never looked at.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/fields.hpp"

namespace json {

enum class ReadOutcome {
  ok,
  syntaxError,   // the first value is not well-formed JSON
  endOfInput,    // the stream ended before the first value did (or held no value)
  notAnObject,   // the first value is well-formed but no object: nothing stored
  typeMismatch,  // stored, but at least one member's value did not suit its field
};

// The reader's core, driven by a record's key table. Not a template: one copy of the scanner
// serves every record type.
class Scanner {
 public:
  Scanner(void* record, const RecordTable& table);

  void feed(std::string_view chunk);
  // The stream has ended.
  ReadOutcome finish();
  // The first value has completed as a well-formed object: the record may be committed.
  bool storable() const { return storable_; }

 private:
  enum class State : std::uint8_t {
    value,
    valueOrArrayEnd,
    nameOrObjectEnd,
    name,
    colon,
    afterValue,
    string,
    number,
    literal,
    done,
    failed,
  };
  enum class Target : std::uint8_t { skip, root, entry, field };
  enum class StringUse : std::uint8_t { skip, name, text, digits };

  // A container level that maps onto a record (object) or a list field (array).
  struct Frame {
    void* object;  // the record, or the list
    const RecordTable* table;
    const ListOps* list;  // arrays only
    std::size_t next;     // arrays only: index of the next element
  };
  struct ListLength {
    void* list;
    const ListOps* ops;
    std::size_t length;
  };

  void resolveTarget();
  void openObject();
  void openArray();
  void closeLevel();
  // The first value has ended: commit the list lengths unless it was no object.
  void complete();
  void pushLevel(bool object);

  // The scan functions return where the token ended, or nullptr when the chunk ran out
  // (state_ then tells how to resume) or the input is malformed (state_ is failed).
  void beginString(StringUse use, bool name);
  void beginValueString();
  const char* scanString(const char* p, const char* end);
  void finishString(const char* begin, const char* end);

  void beginNumber();
  const char* scanNumber(const char* p, const char* end);
  bool numberComplete() const;
  void finishNumber();

  void beginLiteral(const char* literal);
  const char* scanLiteral(const char* p, const char* end);
  void finishLiteral();

  void setListLength(void* list, const ListOps* ops, std::size_t length);
  void mismatch() { mismatch_ = true; }
  const char* fail();

  State state_ = State::value;
  void* root_;
  const RecordTable* rootTable_;

  // Kind of every open container, one bit per level (1 = object), so that any depth costs
  // a bit of memory and no stack: the first 64 levels here, the deeper ones in deeperKinds_.
  std::uint64_t& kindsAt(std::size_t word) { return word == 0 ? kinds_ : deeperKinds_[word - 1]; }
  std::uint64_t kinds_ = 0;
  std::vector<std::uint64_t> deeperKinds_;
  std::size_t depth_ = 0;
  bool topIsObject_ = false;  // kind of the innermost open level, read at every comma
  // The levels that map onto the record: always the outermost mapped_ levels. At most three: the
  // record, a list of it and an entry of that list (entries hold no lists, and fields no
  // records of their own).
  std::array<Frame, 3> frames_{};
  std::size_t mapped_ = 0;
  const Field* member_ = nullptr;  // field of the member whose value comes next
  EntryRef entry_{};               // the list entry being read, for its fields

  // Where the value in progress goes.
  Target target_ = Target::skip;
  void* targetRecord_ = nullptr;
  const Field* targetField_ = nullptr;

  // String in progress.
  StringUse stringUse_ = StringUse::skip;
  bool stringIsName_ = false;
  bool sawEscape_ = false;
  bool carried_ = false;     // began in an earlier chunk; its bytes so far are in pieces_
  std::uint8_t escape_ = 0;  // 0 none, 1 after a backslash, 2..5 inside \uXXXX
  std::string pieces_;
  std::string decoded_;

  // Number in progress.
  std::uint8_t numberState_ = 0;
  bool negative_ = false;
  bool integral_ = true;
  bool overflow_ = false;
  bool wantInteger_ = false;
  std::uint64_t magnitude_ = 0;

  // Literal in progress.
  const char* literal_ = nullptr;
  std::uint8_t literalLength_ = 0;
  std::uint8_t literalPos_ = 0;

  // Lists keep every entry ever read at each index (a repeated member reads over them); their
  // lengths live here until the record is committed.
  std::vector<ListLength> listLengths_;

  bool mismatch_ = false;
  bool notAnObject_ = false;
  bool storable_ = false;
};

// Reads into a Record through the table that tableFor(const Record&), found by
// argument-dependent lookup beside the record, gives (see json/fields.hpp).
template <class Record>
class JsonReader {
 public:
  // target is assumed fresh; it is replaced only when the first value completes as an object.
  explicit JsonReader(Record& target) : target_(target), scanner_(&scratch_, tableFor(scratch_)) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  void feed(std::string_view chunk) {
    scanner_.feed(chunk);
    commitIfReady();
  }
  ReadOutcome finish() {
    const ReadOutcome outcome = scanner_.finish();
    commitIfReady();
    return outcome;
  }

 private:
  void commitIfReady() {
    if (scanner_.storable() && !committed_) {
      target_ = std::move(scratch_);
      committed_ = true;
    }
  }

  Record& target_;
  Record scratch_{};
  Scanner scanner_;
  bool committed_ = false;
};

// Reads into a record of its own, in place, with no second copy of it: for a reader whose
// record is fresh and is used only once the stream has ended. After finish() the record holds
// what JsonReader would have stored in a fresh target: what was read when the first value
// completed as an object, else the zero record.
template <class Record>
class RecordReader {
 public:
  RecordReader() : scanner_(&record_, tableFor(record_)) {}
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  void feed(std::string_view chunk) { scanner_.feed(chunk); }
  ReadOutcome finish() {
    const ReadOutcome outcome = scanner_.finish();
    if (!scanner_.storable()) record_ = Record{};
    return outcome;
  }
  Record& record() { return record_; }
  // The read is given up: the zero record.
  void clear() { record_ = Record{}; }

 private:
  Record record_{};
  Scanner scanner_;
};

// Reads a whole body at once.
template <class Record>
ReadOutcome readJson(Record& record, std::string_view body) {
  JsonReader<Record> reader(record);
  reader.feed(body);
  return reader.finish();
}

}  // namespace json

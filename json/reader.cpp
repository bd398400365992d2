#include "json/reader.hpp"

#include "json/string.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

// Kept in numberState_ between chunks, so a number may be cut after any byte. Only kZero,
// kInteger, kFraction and kExponentDigits are states a number may end in.
enum NumberState : std::uint8_t {
  kStart,
  kMinus,
  kZero,      // a lone leading 0: only '.', 'e' or the end may follow
  kInteger,   // integer digits
  kDot,       // needs a fraction digit
  kFraction,  // fraction digits
  kExponent,  // after e/E: sign or digit
  kExponentSign,
  kExponentDigits,
};

constexpr std::uint64_t kInt64Limit = std::uint64_t{1} << 63;  // |INT64_MIN|

// The cast to unsigned char wraps bytes below '0' to large values, so one comparison covers both
// ends of the range: '/' becomes 255 and fails, '9' becomes 9 and passes.
inline bool isDigit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Setting bit 0x20 folds upper case onto lower case: 'F' (0x46) becomes 'f' (0x66), which is 5
// above 'a' and passes, while 'G' gives 6 and fails.
inline bool isHex(char c) {
  return isDigit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6;
}

inline bool isSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// First byte in [p, end) that ends a plain run inside a string: a quote, a backslash or a
// control byte (which the grammar rejects). Strings are most of an upstream body.
inline const char* findStringSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  // A full 16 bytes must remain, so the load never reads past end; the byte loop below handles the
  // shorter tail.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The unsigned minimum of a byte and 0x1F equals the byte exactly when it is at most 0x1F. A
    // signed comparison would also catch UTF-8 bytes from 0x80 up, which belong in a plain run.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    const int mask = _mm_movemask_epi8(hit);
    // Bit i of the mask stands for byte i, so the lowest set bit is the earliest hit. The zero
    // test must come first, as __builtin_ctz is undefined for 0.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    ++p;
  }
  return end;
}

// Whole content of a string is an optional '-' then one or more ASCII digits, in range.
bool parseDigitString(std::string_view s, std::int64_t& value) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Rejects both the empty string and a lone "-".
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (!isDigit(c)) return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never exceeds 2^63 = 9223372036854775808. With
    // magnitude 922337203685477580 a next digit 8 passes and lands exactly on the limit, while 9
    // lowers the quotient to 922337203685477579 and is refused.
    if (magnitude > (kInt64Limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  // 2^63 fits only as a negative value; the largest positive one is a unit smaller.
  if (!negative && magnitude == kInt64Limit) return false;
  // Negation is done in unsigned arithmetic, where it wraps; negating a signed value would
  // overflow for 2^63, the magnitude of INT64_MIN.
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace

Scanner::Scanner(void* record, const RecordTable& table) : root_(record), rootTable_(&table) {}

// One function with a label per grammar position, so that the usual run of tokens (name,
// colon, value, comma) goes straight from one to the next; state_ is written only when the
// chunk runs out, and read only to resume.
void Scanner::feed(std::string_view chunk) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  switch (state_) {
    case State::value:
      goto value;
    case State::valueOrArrayEnd:
      goto valueOrArrayEnd;
    case State::nameOrObjectEnd:
      goto nameOrObjectEnd;
    case State::name:
      goto name;
    case State::colon:
      goto colon;
    case State::afterValue:
      goto afterValue;
    case State::string:
      goto string;
    case State::number:
      goto number;
    case State::literal:
      goto literal;
    case State::done:
    case State::failed:
      return;
  }

value:
  if (p == end) {
    state_ = State::value;
    return;
  }
startValue:
  if (depth_ > mapped_) goto skipValue;
  switch (*p) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      ++p;
      goto value;
    case '{':
      ++p;
      resolveTarget();
      openObject();
      goto nameOrObjectEnd;
    case '[':
      ++p;
      resolveTarget();
      openArray();
      goto valueOrArrayEnd;
    case '"':
      ++p;
      resolveTarget();
      beginValueString();
      goto string;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      resolveTarget();
      beginNumber();
      goto number;
    case 't':
      resolveTarget();
      beginLiteral("true");
      break;
    case 'f':
      resolveTarget();
      beginLiteral("false");
      break;
    case 'n':
      resolveTarget();
      beginLiteral("null");
      break;
    default:
      state_ = State::failed;
      return;
  }
  ++p;
  goto literal;

  // Inside a value that maps onto nothing (most of an upstream answer), values are only
  // checked: there is no target to resolve and nothing to store.
skipValue:
  target_ = Target::skip;
  if (*p == '-' || isDigit(*p)) {
    numberState_ = kStart;
    wantInteger_ = false;
    goto number;
  }
  switch (*p) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      ++p;
      goto value;
    case '{':
      ++p;
      pushLevel(true);
      goto nameOrObjectEnd;
    case '[':
      ++p;
      pushLevel(false);
      goto valueOrArrayEnd;
    case '"':
      ++p;
      beginString(StringUse::skip, false);
      goto string;
    case 't':
      beginLiteral("true");
      break;
    case 'f':
      beginLiteral("false");
      break;
    case 'n':
      beginLiteral("null");
      break;
    default:
      state_ = State::failed;
      return;
  }
  ++p;
  goto literal;

  // Each position below tests first for the byte compact JSON has there; white space is
  // skipped a byte at a time, as upstream bodies hold little of it.
valueOrArrayEnd:
  if (p == end) {
    state_ = State::valueOrArrayEnd;
    return;
  }
  if (*p == ']') {
    ++p;
    goto close;
  }
  goto startValue;

nameOrObjectEnd:
  if (p == end) {
    state_ = State::nameOrObjectEnd;
    return;
  }
  if (*p == '"') goto startName;
  if (*p == '}') {
    ++p;
    goto close;
  }
  if (isSpace(*p)) {
    ++p;
    goto nameOrObjectEnd;
  }
  state_ = State::failed;
  return;

name:
  if (p == end) {
    state_ = State::name;
    return;
  }
  if (*p != '"') {
    if (isSpace(*p)) {
      ++p;
      goto name;
    }
    state_ = State::failed;
    return;
  }
startName:
  ++p;
  // Names matter only in objects that map onto a record.
  beginString(depth_ == mapped_ ? StringUse::name : StringUse::skip, true);
  goto string;

colon:
  if (p == end) {
    state_ = State::colon;
    return;
  }
  if (*p == ':') {
    ++p;
    goto value;
  }
  if (isSpace(*p)) {
    ++p;
    goto colon;
  }
  state_ = State::failed;
  return;

afterValue:
  if (p == end) {
    state_ = State::afterValue;
    return;
  }
  if (*p == ',') {
    ++p;
    if (topIsObject_) goto name;
    goto value;
  }
  if (*p == (topIsObject_ ? '}' : ']')) {
    ++p;
    goto close;
  }
  if (isSpace(*p)) {
    ++p;
    goto afterValue;
  }
  state_ = State::failed;
  return;

close:
  closeLevel();
valueEnded:
  if (depth_ != 0) goto afterValue;
  complete();
  return;

string:
  // Most strings hold no escape and end within the chunk: one scan finds the closing quote.
  if (escape_ == 0) {
    const char* q = findStringSpecial(p, end);
    if (q != end && *q == '"') {
      if (stringUse_ != StringUse::skip) finishString(p, q);
      p = q + 1;
      goto stringEnded;
    }
  }
  p = scanString(p, end);
  if (p == nullptr) return;
stringEnded:
  if (stringIsName_) goto colon;
  goto valueEnded;

number:
  p = scanNumber(p, end);
  if (p == nullptr) return;
  goto valueEnded;

literal:
  p = scanLiteral(p, end);
  if (p == nullptr) return;
  goto valueEnded;
}

ReadOutcome Scanner::finish() {
  // Only a number at the top can end with the stream itself.
  if (state_ == State::number && depth_ == 0 && numberComplete()) {
    // For input "12" the scanner is still waiting for a byte that ends the number. After "-" or
    // "1e" numberComplete() is false, and the result is endOfInput instead.
    finishNumber();
    complete();
  }
  if (state_ == State::failed) return ReadOutcome::syntaxError;
  if (state_ != State::done) return ReadOutcome::endOfInput;
  if (notAnObject_) return ReadOutcome::notAnObject;
  if (mismatch_) return ReadOutcome::typeMismatch;
  return ReadOutcome::ok;
}

// Returns nullptr so that a scan function can record the failure and leave in one statement;
// feed() then returns at once and ignores later chunks.
const char* Scanner::fail() {
  state_ = State::failed;
  return nullptr;
}

// ---- Structure ----

[[gnu::always_inline]] inline void Scanner::resolveTarget() {
  if (depth_ > mapped_) {
    target_ = Target::skip;
  } else if (depth_ == 0) {
    target_ = Target::root;
  } else if (Frame& f = frames_[mapped_ - 1]; f.list != nullptr) {
    // Every element counts, whatever it holds: its entry exists from here on.
    target_ = Target::entry;
    targetRecord_ = f.list->entryAt(f.object, f.next++, entry_);
  } else if (member_ != nullptr) {
    target_ = Target::field;
    targetRecord_ = f.object;
    targetField_ = member_;
  } else {
    target_ = Target::skip;
  }
  member_ = nullptr;
}

void Scanner::openObject() {
  switch (target_) {
    case Target::root:
      frames_[mapped_++] = Frame{root_, rootTable_, nullptr, 0};
      break;
    case Target::entry: {
      const RecordTable* entries = frames_[mapped_ - 1].list->entries;
      frames_[mapped_++] = Frame{targetRecord_, entries, nullptr, 0};
      break;
    }
    case Target::field:
      mismatch();
      break;
    case Target::skip:
      break;
  }
  pushLevel(true);
}

void Scanner::openArray() {
  switch (target_) {
    case Target::root:
      notAnObject_ = true;
      break;
    case Target::entry:
      mismatch();
      break;
    case Target::field:
      if (targetField_->kind == FieldKind::list) {
        void* list = targetField_->at(targetRecord_);
        targetField_->list->makePresent(list);
        frames_[mapped_++] = Frame{list, nullptr, targetField_->list, 0};
      } else {
        mismatch();
      }
      break;
    case Target::skip:
      break;
  }
  pushLevel(false);
}

void Scanner::closeLevel() {
  --depth_;
  if (depth_ != 0) {
    const std::size_t level = depth_ - 1;
    topIsObject_ = (kindsAt(level >> 6) >> (level & 63)) & 1;
  }
  if (mapped_ > depth_) {
    const Frame& f = frames_[--mapped_];
    if (f.list != nullptr) setListLength(f.object, f.list, f.next);
  }
}

// Runs once, when the outermost value ends. Setting storable_ is what lets JsonReader move its
// scratch record into the caller's.
void Scanner::complete() {
  state_ = State::done;
  if (!notAnObject_) {
    for (const ListLength& l : listLengths_) l.ops->truncate(l.list, l.length);
    storable_ = true;
  }
}

[[gnu::always_inline]] inline void Scanner::pushLevel(bool object) {
  const std::size_t word = depth_ >> 6;
  const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
  if (word != 0 && word > deeperKinds_.size()) deeperKinds_.push_back(0);
  std::uint64_t& kinds = kindsAt(word);
  if (object) {
    kinds |= bit;
  } else {
    kinds &= ~bit;
  }
  ++depth_;
  topIsObject_ = object;
}

// Keyed by the list's address, so closing the same list again replaces its length: three elements
// and later one element leave 1.
void Scanner::setListLength(void* list, const ListOps* ops, std::size_t length) {
  for (ListLength& l : listLengths_) {
    if (l.list == list) {
      l.length = length;
      return;
    }
  }
  listLengths_.push_back(ListLength{list, ops, length});
}

// ---- Strings ----

[[gnu::always_inline]] inline void Scanner::beginString(StringUse use, bool name) {
  stringUse_ = use;
  stringIsName_ = name;
  sawEscape_ = false;
  carried_ = false;
  escape_ = 0;
}

// Picks how the bytes will be used. A string that does not suit its target is still scanned to its
// end for validity, but as skip, so nothing is stored.
void Scanner::beginValueString() {
  switch (target_) {
    case Target::skip:
      beginString(StringUse::skip, false);
      return;
    case Target::root:
      notAnObject_ = true;
      break;
    case Target::entry:
      mismatch();
      break;
    case Target::field:
      if (targetField_->kind == FieldKind::text) {
        beginString(StringUse::text, false);
        return;
      }
      if (targetField_->kind == FieldKind::integer && targetField_->takesDigitString) {
        beginString(StringUse::digits, false);
        return;
      }
      mismatch();
      break;
  }
  beginString(StringUse::skip, false);
}

const char* Scanner::scanString(const char* p, const char* end) {
  const char* const begin = p;
  while (p < end) {
    if (escape_ == 0) {
      p = findStringSpecial(p, end);
      if (p == end) break;
      if (*p == '"') {
        if (stringUse_ != StringUse::skip) finishString(begin, p);
        return p + 1;
      }
      if (*p != '\\') return fail();  // unescaped control byte
      sawEscape_ = true;
      escape_ = 1;
      if (++p == end) break;
    }
    const char c = *p++;
    if (escape_ == 1) {
      switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          escape_ = 0;
          break;
        case 'u':
          escape_ = 2;
          break;
        default:
          return fail();
      }
    } else {
      if (!isHex(c)) return fail();
      escape_ = escape_ == 5 ? 0 : static_cast<std::uint8_t>(escape_ + 1);
    }
  }
  // The string goes on in the next chunk. Only strings that are stored keep their bytes, and
  // a name only while it is short enough to match.
  if (stringUse_ != StringUse::skip) {
    if (!carried_) pieces_.clear();
    pieces_.append(begin, end);
    carried_ = true;
    if (stringUse_ == StringUse::name &&
        pieces_.size() > frames_[mapped_ - 1].table->longestMatchingName) {
      stringUse_ = StringUse::skip;  // member_ stays unset: the value is skipped
    }
  }
  state_ = State::string;
  return nullptr;
}

void Scanner::finishString(const char* begin, const char* end) {
  std::string_view raw;
  if (carried_) {
    pieces_.append(begin, end);
    raw = pieces_;
  } else {
    raw = std::string_view(begin, static_cast<std::size_t>(end - begin));
  }
  switch (stringUse_) {
    case StringUse::skip:
      break;
    case StringUse::name:
      // Without escapes the raw bytes match exactly as the resolved name would: keys are ASCII,
      // and the long s and the Kelvin sign survive resolution unchanged.
      if (sawEscape_) {
        decoded_.clear();
        appendDecoded(decoded_, raw);
        raw = decoded_;
      }
      member_ = findField(*frames_[mapped_ - 1].table, raw);
      break;
    case StringUse::text:
      targetField_->setText(targetRecord_, raw);
      break;
    case StringUse::digits: {
      decoded_.clear();
      appendDecoded(decoded_, raw);
      std::int64_t value = 0;
      if (parseDigitString(decoded_, value)) {
        targetField_->setInteger(targetRecord_, value);
      } else {
        mismatch();
      }
      break;
    }
  }
}

// ---- Numbers ----

void Scanner::beginNumber() {
  numberState_ = kStart;
  negative_ = false;
  integral_ = true;
  overflow_ = false;
  magnitude_ = 0;
  // Only an integer field needs the value; for other targets the digits are checked without being
  // accumulated.
  wantInteger_ = target_ == Target::field && targetField_->kind == FieldKind::integer;
}

bool Scanner::numberComplete() const {
  return numberState_ == kZero || numberState_ == kInteger || numberState_ == kFraction ||
         numberState_ == kExponentDigits;
}

// Returns the first byte after the number, without consuming it. Each case either moves to another
// state or runs to the end of the chunk, and the loop then picks up the new state.
const char* Scanner::scanNumber(const char* p, const char* end) {
  while (p < end) {
    switch (numberState_) {
      case kStart:
        if (*p == '-') {
          negative_ = true;
          numberState_ = kMinus;
          ++p;
          break;
        }
        [[fallthrough]];
      case kMinus:
        if (*p == '0') {
          // A leading 0 takes no more digits: in [01] the number ends after the 0, and afterValue
          // rejects the 1.
          numberState_ = kZero;
          ++p;
        } else if (isDigit(*p)) {
          // p is not advanced, so that kInteger adds this first digit to the magnitude as well.
          numberState_ = kInteger;
        } else {
          return fail();
        }
        break;
      case kInteger:
        if (wantInteger_) {
          for (; p < end && isDigit(*p); ++p) {
            const auto d = static_cast<std::uint64_t>(*p - '0');
            if (magnitude_ > (kInt64Limit - d) / 10) {
              // The flag stays set and scanning goes on, because an oversized number is still
              // valid JSON: it ends as a type mismatch, not a syntax error.
              overflow_ = true;
            } else {
              magnitude_ = magnitude_ * 10 + d;
            }
          }
        } else {
          while (p < end && isDigit(*p)) ++p;
        }
        // The code below reads *p, so the chunk end has to be caught here; kInteger is kept for
        // the resume.
        if (p == end) break;
        [[fallthrough]];
      case kZero:
        if (*p == '.') {
          // Any fraction or exponent rules out an integer field, even for whole values such as
          // 10.0 or 1e3.
          integral_ = false;
          numberState_ = kDot;
          ++p;
        } else if ((*p | 0x20) == 'e') {
          integral_ = false;
          numberState_ = kExponent;
          ++p;
        } else {
          finishNumber();
          return p;
        }
        break;
      case kDot:
        if (!isDigit(*p)) return fail();
        numberState_ = kFraction;
        ++p;
        break;
      case kFraction:
        while (p < end && isDigit(*p)) ++p;
        if (p == end) break;
        if ((*p | 0x20) == 'e') {
          numberState_ = kExponent;
          ++p;
        } else {
          finishNumber();
          return p;
        }
        break;
      case kExponent:
        if (*p == '+' || *p == '-') {
          numberState_ = kExponentSign;
          ++p;
          break;
        }
        [[fallthrough]];
      case kExponentSign:
        if (!isDigit(*p)) return fail();
        numberState_ = kExponentDigits;
        ++p;
        break;
      case kExponentDigits:
        while (p < end && isDigit(*p)) ++p;
        if (p == end) break;
        finishNumber();
        return p;
      default:
        return fail();
    }
  }
  // A number ends only at a byte that cannot continue it: wait for the next chunk.
  state_ = State::number;
  return nullptr;
}

void Scanner::finishNumber() {
  switch (target_) {
    case Target::skip:
      break;
    case Target::root:
      notAnObject_ = true;
      break;
    case Target::entry:
      mismatch();
      break;
    case Target::field:
      // A magnitude of exactly 2^63 passes only with a minus sign, giving INT64_MIN; without one
      // it is a mismatch.
      if (wantInteger_ && integral_ && !overflow_ && (negative_ || magnitude_ < kInt64Limit)) {
        targetField_->setInteger(targetRecord_, negative_
                                                    ? static_cast<std::int64_t>(0 - magnitude_)
                                                    : static_cast<std::int64_t>(magnitude_));
      } else {
        mismatch();
      }
      break;
  }
}

// ---- true, false, null ----

void Scanner::beginLiteral(const char* literal) {
  // Only the pointer is kept, which holds across chunks because the callers pass string literals.
  literal_ = literal;
  literalLength_ = static_cast<std::uint8_t>(std::char_traits<char>::length(literal));
  literalPos_ = 1;  // the first letter picked the literal
}

// Finishes on the literal's last letter without looking at the next byte. In {"a":nullx} the null
// is accepted and afterValue then rejects the x.
const char* Scanner::scanLiteral(const char* p, const char* end) {
  while (literalPos_ < literalLength_) {
    if (p == end) {
      state_ = State::literal;
      return nullptr;
    }
    if (*p != literal_[literalPos_]) return fail();
    ++p;
    ++literalPos_;
  }
  finishLiteral();
  return p;
}

void Scanner::finishLiteral() {
  // The first letter is enough, as true, false and null all start differently.
  const bool isNull = literal_[0] == 'n';
  switch (target_) {
    case Target::skip:
      break;
    case Target::root:
      notAnObject_ = true;
      break;
    case Target::entry:
      // A null element leaves its entry as it was; true or false does too, but mismatches.
      if (!isNull) mismatch();
      break;
    case Target::field:
      // true and false suit no field kind here. A null leaves a field that is not a list untouched
      // and raises no mismatch.
      if (!isNull) {
        mismatch();
      } else if (targetField_->kind == FieldKind::list) {
        // Absent, and the entries read so far are gone for good.
        targetField_->list->makeAbsent(targetField_->at(targetRecord_));
      }
      break;
  }
}

}  // namespace json

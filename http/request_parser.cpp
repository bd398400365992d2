/*
 * Parses one HTTP/1 request piece by piece on top of Beast's basic parser, with checks of its own
 * for the request line, Host, Transfer-Encoding and chunk lines. parse() has the request line
 * checked before Beast reads it, then feeds the header block to Beast, whose callbacks store what
 * is needed; on_header_impl judges the collected fields once the block ends. parseBody() then
 * steps through the body, and atChunkLine_, which the callbacks set and clear, tells it when the
 * next bytes must be a chunk line. Bytes a call leaves unused must come again at the start of the
 * next one.
 */
#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>

namespace http {
namespace {

namespace bh = boost::beast::http;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"  // categories live for the whole program
// Gives RequestError values their texts, so that they travel in the same error_code as Beast's own
// parse errors.
class RequestErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http.request"; }
  std::string message(int value) const override {
    switch (static_cast<RequestError>(value)) {
      case RequestError::badHost:
        return "missing, repeated or malformed Host field";
      case RequestError::badTransferEncoding:
        return "malformed Transfer-Encoding";
      case RequestError::unknownCoding:
        return "unsupported transfer coding";
      case RequestError::badChunkLine:
        return "malformed chunk line";
      case RequestError::badVersion:
        return "unsupported HTTP version";
      case RequestError::badRequestLine:
        return "malformed request line";
      case RequestError::timedOut:
        return "request timed out";
    }
    return "request error";
  }
};
#pragma GCC diagnostic pop

// Separators such as ',', ';', '=' and '"' are not token characters, which is how Cursor::token()
// stops at them.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isHexDigit(char c) {
  // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66).
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// A cursor over a field value or a chunk line.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  // Needs !done(): there is no bounds check here, so callers test first.
  char peek() const { return text[at]; }
  void skipSpace() {
    while (!done() && (peek() == ' ' || peek() == '\t')) ++at;
  }
  // False when no token character stands here, and then the cursor has not moved, so another
  // reading can be tried at the same place.
  bool token() {
    std::size_t start = at;
    while (!done() && isTokenChar(peek())) ++at;
    return at != start;
  }
  // Reads through the closing quote. When it fails after the opening one, the cursor stays midway,
  // so the caller has to give up on the whole text.
  bool quotedString() {
    if (done() || peek() != '"') return false;
    ++at;
    while (!done()) {
      // Unsigned, so that bytes of 0x80 and more pass as text; as negative chars they would count
      // as control characters below 0x20.
      auto c = static_cast<unsigned char>(peek());
      ++at;
      if (c == '"') return true;
      // A backslash takes the next byte with it, so an escaped quote does not end the string.
      if (c == '\\') {
        if (done()) return false;
        c = static_cast<unsigned char>(peek());
        ++at;
        if (c != '\t' && c < 0x20) return false;
        if (c == 0x7f) return false;
      } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return false;
      }
    }
    return false;
  }
  // *( OWS ";" OWS name [ OWS "=" OWS ( token / quoted-string ) ] ), the value required when
  // `valueRequired`. Counts the parameters.
  bool parameters(bool valueRequired, int& count) {
    for (;;) {
      std::size_t before = at;
      skipSpace();
      if (done() || peek() != ';') {
        // Hands the spaces back: what follows the last parameter is for the caller to judge.
        at = before;
        return true;
      }
      ++at;
      skipSpace();
      if (!token()) return false;
      ++count;
      std::size_t afterName = at;
      skipSpace();
      if (!done() && peek() == '=') {
        ++at;
        skipSpace();
        if (!token() && !quotedString()) return false;
      } else if (valueRequired) {
        return false;
      } else {
        // A name without a value: the spaces skipped while looking for '=' are handed back, and
        // the next round skips them again.
        at = afterName;
      }
    }
  }
};

}  // namespace

const boost::system::error_category& requestErrorCategory() {
  // Categories are compared by address, so all codes must refer to this one instance.
  static const RequestErrorCategory category;
  return category;
}

// Found by argument-dependent lookup whenever a RequestError is assigned to an error_code, as the
// parser's methods do below.
boost::system::error_code make_error_code(RequestError e) {
  return {static_cast<int>(e), requestErrorCategory()};
}

// Checks the form of a host with an optional port, not whether it exists. An empty value, ":80"
// and "example.com:" all pass, and the port may be any run of digits.
bool validHost(std::string_view value) {
  std::size_t at = 0;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    // In "[]" the closing bracket is at 1, which means nothing stands between the two.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      bool ok = isHexDigit(c) || c == ':' || c == '.' || c == 'v' || c == 'V' || isTokenChar(c) ||
                c == '(' || c == ')' || c == ',' || c == ';' || c == '=';
      if (!ok) return false;
    }
    at = close + 1;
  } else {
    while (at < value.size() && value[at] != ':') {
      char c = value[at];
      if (c == '%') {
        // Both digits must lie inside the value: in "a%4" the '%' is at 1, and 1 + 2 reaches the
        // size, 3.
        if (at + 2 >= value.size() || !isHexDigit(value[at + 1]) || !isHexDigit(value[at + 2]))
          return false;
        at += 3;
        continue;
      }
      bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
      bool subDelim = c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                      c == '*' || c == '+' || c == ',' || c == ';' || c == '=';
      if (!unreserved && !subDelim) return false;
      ++at;
    }
  }
  if (at == value.size()) return true;
  // Matters after a bracketed host, where anything may follow: "[::1]x" ends here. The other
  // branch stops only at a colon or the end.
  if (value[at] != ':') return false;
  for (char c : value.substr(at + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The body's end is known only if chunked comes last, once and without parameters. So "gzip,
// chunked" is unsupported, while "chunked, gzip", "chunked, chunked" and "gzip" alone are
// malformed.
TransferCodings checkTransferEncoding(std::string_view list) {
  Cursor cursor{list};
  bool sawCoding = false;
  bool sawChunked = false;
  bool chunkedLast = false;
  bool chunkedWithParameters = false;
  bool other = false;
  for (;;) {
    cursor.skipSpace();
    if (cursor.done()) break;
    if (cursor.peek() == ',') {  // an empty list element
      ++cursor.at;
      continue;
    }
    std::size_t nameStart = cursor.at;
    if (!cursor.token()) return TransferCodings::malformed;
    std::string_view name = list.substr(nameStart, cursor.at - nameStart);
    int parameters = 0;
    if (!cursor.parameters(true, parameters)) return TransferCodings::malformed;
    cursor.skipSpace();
    if (!cursor.done()) {
      if (cursor.peek() != ',') return TransferCodings::malformed;
      ++cursor.at;
    }
    sawCoding = true;
    if (boost::beast::iequals(name, "chunked")) {
      if (sawChunked) return TransferCodings::malformed;
      sawChunked = chunkedLast = true;
      chunkedWithParameters = parameters != 0;
    } else {
      other = true;
      // A coding after chunked takes back its place as the last one.
      chunkedLast = false;
    }
  }
  // Tested before `other`, so a list with both troubles is reported as malformed.
  if (!sawCoding || !chunkedLast || chunkedWithParameters) return TransferCodings::malformed;
  return other ? TransferCodings::unsupported : TransferCodings::ok;
}

// Judges a whole line strictly, but lets an unfinished one pass while it can still end within
// kChunkLineLimit; parseBody() asks again when more bytes are there.
bool plausibleChunkLine(std::string_view bytes) {
  // The CRLF that closes the previous chunk's data is still unread here, as Beast takes it
  // together with the next size line.
  if (bytes.starts_with("\r\n")) bytes.remove_prefix(2);
  std::size_t lf = bytes.substr(0, kChunkLineLimit).find('\n');
  if (lf == std::string_view::npos) return bytes.size() < kChunkLineLimit;
  // A bare LF does not end a line. Testing lf == 0 first keeps lf - 1 from wrapping around.
  if (lf == 0 || bytes[lf - 1] != '\r') return false;
  Cursor cursor{bytes.substr(0, lf - 1)};
  std::size_t digits = 0;
  while (!cursor.done() && isHexDigit(cursor.peek())) {
    ++cursor.at;
    ++digits;
  }
  int parameters = 0;
  // An extension may lack a value here: "1a;x" passes with two digits and one parameter.
  if (digits == 0 || !cursor.parameters(false, parameters)) return false;
  cursor.skipSpace();
  return cursor.done();
}

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // bodies are dropped as they arrive, so any size is fine
}

// Takes a mutable buffer because the line check may rewrite the version in place. Returns how many
// bytes were used, also when `ec` is set.
std::size_t RequestParser::parse(boost::asio::mutable_buffer bytes, error_code& ec) {
  if (is_header_done()) return parseBody(bytes, ec);
  if (!lineChecked_) {
    switch (line_.check(static_cast<char*>(bytes.data()), bytes.size())) {
      // Beast uses nothing of a line that has not ended, so the next call brings the same start
      // again, as check() requires.
      case RequestLineCheck::Verdict::pending:
        break;
      case RequestLineCheck::Verdict::ok:
        // From here on Beast may consume the line, and later calls can begin after it; checking
        // again would take a field for a request line.
        lineChecked_ = true;
        break;
      case RequestLineCheck::Verdict::malformed:
        ec = RequestError::badRequestLine;
        return 0;
      case RequestLineCheck::Verdict::otherVersion:
        ec = RequestError::badVersion;
        return 0;
    }
  }
  // Beast stops at the end of the header block when it is not eager, so what it used up to
  // then is exactly the block's bytes.
  eager(false);
  const std::size_t used = put(bytes, ec);
  headerBytes_ += used;
  if (!is_header_done()) {
    // What Beast left unread cannot end the block (it would have said so): with it, the block
    // has reached the limit.
    if ((!ec || ec == bh::error::need_more) && headerBytes_ + bytes.size() - used >= kHeaderLimit) {
      ec = bh::error::header_limit;
    }
    return used;
  }
  // A block that ended in this call is still held to the limit by its total over all calls.
  if (headerBytes_ > kHeaderLimit) {
    ec = bh::error::header_limit;
    return used;
  }
  if (ec || is_done()) return used;
  // What follows the header block in the same buffer is already the body's beginning.
  return used + parseBody(bytes + used, ec);
}

// One element at a time (a chunk-size line, a piece of a chunk, a piece of a body), so that
// each chunk-size line is checked before Beast reads it, whether it came whole or in pieces.
std::size_t RequestParser::parseBody(boost::asio::const_buffer bytes, error_code& ec) {
  std::size_t used = 0;
  for (;;) {
    if (atChunkLine_ &&
        !plausibleChunkLine({static_cast<const char*>(bytes.data()), bytes.size()})) {
      ec = RequestError::badChunkLine;
      return used;
    }
    // Empty input passes the check above, having no line feed and being below the limit, and ends
    // here by asking for more.
    if (bytes.size() == 0) {
      ec = bh::error::need_more;
      return used;
    }
    const std::size_t n = put(bytes, ec);
    used += n;
    bytes += n;
    // "5\r\nhello\r\n0\r\n\r\n" takes three rounds: the size line, the data, then the rest, whose
    // leading CRLF the chunk check skips.
    if (ec || is_done()) return used;
  }
}

void RequestParser::on_request_impl(bh::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  // Copied, because the views point into the caller's buffer, which may change after the call.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  // Beast gives HTTP/1.0 as 10 and HTTP/1.1 as 11.
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bh::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(bh::field name, string_view nameText, string_view value,
                                  error_code& ec) {
  ec = {};
  if (is_header_done()) return;  // a trailer field of a chunked body: nothing to keep
  switch (name) {
    case bh::field::unknown:
      // The first X-Request-Id only, and only when it can be one: nothing long is kept.
      if (!requestIdSeen_ && boost::beast::iequals(nameText, "X-Request-Id")) {
        // Set even when the value is too long to keep, so that a later field cannot take the first
        // one's place.
        requestIdSeen_ = true;
        if (value.size() <= kMostRequestIdLength) requestId_.assign(value.data(), value.size());
      }
      break;
    case bh::field::expect:
      if (boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
      break;
    case bh::field::transfer_encoding:
      // Repeated fields form one list: "gzip" and then "chunked" are judged together as
      // "gzip,chunked".
      if (sawTransferEncoding_) transferEncoding_ += ',';
      transferEncoding_.append(value.data(), value.size());
      sawTransferEncoding_ = true;
      break;
    case bh::field::host:
      ++hosts_;
      if (!validHost({value.data(), value.size()})) hostValid_ = false;
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
  // HTTP/1.0 may leave the Host field out, but a repeated or malformed one is refused there too.
  if (hosts_ > 1 || !hostValid_ || (hosts_ == 0 && version_ >= 11)) {
    ec = RequestError::badHost;
    return;
  }
  // A chunked body opens with a size line, so the first bytes after the header block are checked
  // as one.
  atChunkLine_ = chunked();
  if (!sawTransferEncoding_) return;
  // HTTP/1.0 has no transfer codings: its framing cannot be trusted.
  if (version_ < 11) {
    ec = RequestError::badTransferEncoding;
    return;
  }
  switch (checkTransferEncoding(transferEncoding_)) {
    case TransferCodings::ok:
      break;
    case TransferCodings::malformed:
      ec = RequestError::badTransferEncoding;
      break;
    case TransferCodings::unsupported:
      ec = RequestError::unknownCoding;
      break;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  // Reporting the whole piece as taken makes Beast move past it; that is how bodies are dropped.
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
  ec = {};
  // The size line has been read; data bytes must not be judged as another one.
  atChunkLine_ = false;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t remain, string_view body,
                                              error_code& ec) {
  ec = {};
  // `remain` still includes this piece: a 10-byte chunk arriving as 4 and 6 bytes comes with 10,
  // then 6, and only the second matches.
  if (body.size() == remain) atChunkLine_ = true;  // the chunk's last bytes
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
  ec = {};
}

}  // namespace http

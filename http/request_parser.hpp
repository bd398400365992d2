#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "http/request_line.hpp"

namespace http {

// Why a request is refused, beyond what Beast's parser finds.
enum class RequestError {
  badHost = 1,          // HTTP/1.1 without Host, more than one Host, or a malformed one: 400
  badTransferEncoding,  // malformed, chunked not exactly once and last, or in HTTP/1.0: 400
  unknownCoding,        // a well-formed coding the server cannot decode (gzip, chunked): 501
  badChunkLine,         // a chunk-size line that is malformed or too long: 400
  badVersion,           // an HTTP major version other than 1: 505
  badRequestLine,       // a request line that cannot be one, its version above all: 400
  timedOut,             // the header block or the body did not come in time: 408
};
const boost::system::error_category& requestErrorCategory();
boost::system::error_code make_error_code(RequestError e);

// Parses one request, keeping only what the server needs: the method, the target, the version,
// the Expect field and what framing and Host checks need. Other fields are not stored, and the
// body is counted and dropped, so a request costs no allocation per field and a body of any size
// passes through.
//
// Feed it with parse(), not with Beast's put(): parse() bounds the header block at kHeaderLimit
// however the bytes are split between calls (Beast's own limit sees only what one call is
// given, and a caller drops what was consumed), so nothing the parser keeps can grow past it;
// it decides the request line's version as soon as the line allows (RequestLineCheck); and it
// checks every chunk-size line before Beast reads it.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // Parses what `bytes` holds of the request, from where the previous call stopped, and returns
  // how many bytes it used: the caller drops those and calls again with the rest and more.
  // `ec` is need_more when the request is not complete yet, empty when it is, and otherwise
  // why it is refused. A version HTTP/1.2-1.9 is rewritten in `bytes` as HTTP/1.1.
  std::size_t parse(boost::asio::mutable_buffer bytes, boost::beast::error_code& ec);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  bool expectsContinue() const { return expectContinue_; }
  // The value of the first X-Request-Id field; empty when there is none or it is longer than
  // kMostRequestIdLength (see http/access.hpp for the ids that are kept).
  const std::string& requestId() const { return requestId_; }
  static constexpr std::size_t kMostRequestIdLength = 64;

  static constexpr std::uint32_t kHeaderLimit = 64 * 1024;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t parseBody(boost::asio::const_buffer bytes, error_code& ec);

  std::string method_;
  std::string target_;
  std::string transferEncoding_;  // every Transfer-Encoding field, joined by commas
  std::string requestId_;
  bool requestIdSeen_ = false;
  int version_ = 11;
  int hosts_ = 0;
  bool hostValid_ = true;
  bool expectContinue_ = false;
  bool sawTransferEncoding_ = false;
  bool atChunkLine_ = false;     // a chunk-size line comes next
  std::size_t headerBytes_ = 0;  // of the header block, used so far
  RequestLineCheck line_;
  bool lineChecked_ = false;
};

// Checks a Host field value: uri-host [":" port], where uri-host is an IP literal in brackets
// or a reg-name (which covers IPv4 addresses). An empty value is allowed.
bool validHost(std::string_view value);

// What a Transfer-Encoding list asks for: malformed (400), well-formed with chunked exactly
// once, last and without parameters, and nothing else (ok), or another coding (501).
enum class TransferCodings { ok, malformed, unsupported };
TransferCodings checkTransferEncoding(std::string_view list);

// Looks at the bytes where a chunk-size line should start (after the CRLF that ends the
// previous chunk's data, if it is still there). False when they cannot be one: a line that
// is malformed, or no line end within kChunkLineLimit bytes.
bool plausibleChunkLine(std::string_view bytes);
inline constexpr std::size_t kChunkLineLimit = 4096;

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::RequestError> : std::true_type {};

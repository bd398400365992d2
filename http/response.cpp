/*
 * Builds the text of a response by appending to a string the caller owns. framingFor picks how the
 * body is delimited, and the same choice must reach both appendHead and appendBody, or the header
 * fields would announce a body other than the one that follows. Nothing is kept between calls.
 */
#include "http/response.hpp"

#include <charconv>

#include "http/date.hpp"

namespace http {
namespace {

void appendNumber(std::string& out, std::size_t value, int base) {
  // A 64-bit value takes at most 20 decimal digits, so to_chars cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, end);
}

}  // namespace

Framing framingFor(std::size_t bodySize, int version) {
  if (bodySize <= kContentLengthLimit) return Framing::contentLength;
  // 2048 bytes still get a length; 2049 are chunked for version 11 and end with the connection for
  // version 10.
  return version >= 11 ? Framing::chunked : Framing::close;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

void appendHead(std::string& out, const ResponseHead& head) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(head.status), 10);
  out += ' ';
  out += reasonPhrase(head.status);
  out += "\r\n";
  if (!head.location.empty()) {
    out += "Location: ";
    out += head.location;
    out += "\r\n";
  }
  if (!head.contentType.empty()) {
    out += "Content-Type: ";
    out += head.contentType;
    out += "\r\n";
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  switch (head.framing) {
    case Framing::contentLength:
      out += "Content-Length: ";
      appendNumber(out, head.contentLength, 10);
      out += "\r\n";
      break;
    case Framing::chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::close:
      break;
  }
  // close wins when both flags are set; Framing::close sets neither.
  if (head.close) {
    out += "Connection: close\r\n";
  } else if (head.keepAlive10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

void appendChunkSize(std::string& out, std::size_t size) {
  appendNumber(out, size, 16);
  out += "\r\n";
}

void appendBody(std::string& out, Framing framing, std::string_view body) {
  if (framing != Framing::chunked) {
    out += body;
    return;
  }
  // A chunk of size 0 ends the body, so an empty one writes just the last chunk; a second would be
  // read as the next response.
  if (!body.empty()) {
    appendChunkSize(out, body.size());
    out += body;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
}

}  // namespace http

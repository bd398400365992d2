#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

// How a body is delimited on the wire.
enum class Framing {
  contentLength,  // Content-Length field
  chunked,        // one chunk and the last chunk (HTTP/1.1 clients)
  close,          // the end of the connection (HTTP/1.0 clients)
};

// Bodies up to this size carry a Content-Length; longer ones are chunked or end at close.
inline constexpr std::size_t kContentLengthLimit = 2048;

Framing framingFor(std::size_t bodySize, int version);

struct ResponseHead {
  int status = 200;
  std::string_view contentType;  // empty: no Content-Type field
  std::string location;          // empty: no Location field
  Framing framing = Framing::contentLength;
  std::size_t contentLength = 0;
  bool close = false;        // send "Connection: close" and end the connection afterwards
  bool keepAlive10 = false;  // an HTTP/1.0 client asked to keep the connection
};

// Appends the status line and the header fields, ending with the empty line.
void appendHead(std::string& out, const ResponseHead& head);

// Appends the framed body: as it is, or as one chunk followed by the last chunk.
void appendBody(std::string& out, Framing framing, std::string_view body);

// Appends a chunk's size line: the size in hex and CRLF.
void appendChunkSize(std::string& out, std::size_t size);

std::string_view reasonPhrase(int status);

}  // namespace http

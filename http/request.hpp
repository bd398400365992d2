#pragma once

#include <string>
#include <string_view>

namespace http {

// What a handler may look at: the method and the percent-decoded path.
struct Request {
  std::string_view method;
  std::string path;
  std::string_view rawQuery;
};

// Collects the body a handler writes; the server frames and sends it once the handler returns.
class ResponseWriter {
 public:
  void write(std::string_view text) { body_ += text; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

}  // namespace http

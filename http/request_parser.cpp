#include "http/request_parser.hpp"

#include <boost/beast/core/string.hpp>

namespace http {

namespace bh = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(kHeaderLimit);
  body_limit(boost::none);  // bodies are dropped as they arrive, so any size is fine
  eager(true);              // and parsed in the same pass as the header
}

void RequestParser::on_request_impl(bh::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bh::error::bad_version;  // never called for a request parser
}

void RequestParser::on_field_impl(bh::field name, string_view, string_view value, error_code& ec) {
  if (name == bh::field::expect && boost::beast::iequals(value, "100-continue")) {
    expectContinue_ = true;
  } else if (name == bh::field::transfer_encoding) {
    transferEncoding_ = true;
  }
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) {
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  ec = {};
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  ec = {};
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
  ec = {};
}

}  // namespace http

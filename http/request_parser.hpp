#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

namespace http {

// Parses one request, keeping only what the server needs: the method, the target, the version
// and the Expect field. Other fields are not stored, and the body is counted and dropped, so a
// request costs no allocation per field and a body of any size passes through.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  bool expectsContinue() const { return expectContinue_; }
  // A Transfer-Encoding whose last coding is not "chunked" leaves a request without a length.
  bool unframed() const { return transferEncoding_ && !chunked(); }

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

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expectContinue_ = false;
  bool transferEncoding_ = false;
};

}  // namespace http

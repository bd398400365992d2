#include "upstream/connection.hpp"

namespace upstream {

using boost::asio::ip::tcp;
using boost::system::error_code;

std::size_t Connection::writeNow(boost::asio::const_buffer bytes, error_code& ec) {
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->writeNow(bytes, ec);
  auto& socket = std::get<tcp::socket>(stream_);
  // Set once per connection: each setting is a system call, also when nothing changes.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return ec ? 0 : socket.write_some(bytes, ec);
}

}  // namespace upstream

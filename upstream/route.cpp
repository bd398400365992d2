#include "upstream/route.hpp"

namespace upstream {

std::string hostAndPort(const std::string& host, unsigned short port) {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return text + ":" + std::to_string(port);
}

std::string Route::key() const {
  // Requests to http origins in absolute form may share a connection to the proxy whatever
  // their origin; a tunnel or a direct connection belongs to one origin.
  std::string via =
      viaProxy() ? " via " + hostAndPort(proxy->host, proxy->port) + " " + proxy->authorization
                 : std::string();
  if (absoluteForm()) return "http proxy" + via;
  return (tls ? "https://" : "http://") + hostAndPort(host, port) + via;
}

}  // namespace upstream

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/gzip_decoder.hpp"

namespace upstream {

// What the prototype's GETs of one event loop share: the keep-alive connections of each
// origin and the gzip decoders. Made on the loop's thread before its first GET and destroyed
// before the loop's io_context; used only on that thread.
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  // An idle connection older than this is closed, not reused, when its origin is next asked for.
  static constexpr std::chrono::seconds kIdleLimit{90};
  // Idle connections kept per origin; one given back past this is closed.
  static constexpr std::size_t kIdlePerOrigin = 100;

  explicit Pool(boost::asio::io_context& io);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The pool made on the calling thread, or nullptr.
  static Pool* current();

  boost::asio::io_context& io() { return io_; }
  client::DecoderPool& decoders() { return decoders_; }

  // The connection to `origin` ("host:port") given back last, if one is kept.
  std::optional<boost::asio::ip::tcp::socket> take(std::string_view origin);
  // Keeps a connection whose last answer was read to its end, for the next request.
  void give(std::string_view origin, boost::asio::ip::tcp::socket socket);
  // Counts a connection made for a request (none was kept, or a kept one had gone stale).
  void opened() { ++opened_; }

  std::size_t connectionsOpened() const { return opened_; }
  std::size_t idleConnections() const;

 private:
  struct Idle {
    boost::asio::ip::tcp::socket socket;
    Clock::time_point since;
  };
  struct Origin {
    std::string name;
    std::vector<Idle> idle;  // the most recently given back last
  };

  boost::asio::io_context& io_;
  std::vector<Origin> origins_;  // the service talks to one or two
  client::DecoderPool decoders_;
  std::size_t opened_ = 0;
};

}  // namespace upstream

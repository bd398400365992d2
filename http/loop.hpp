#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/stats.hpp"

namespace http {

// The server's side of one event loop: its connections, whether the server is stopping, and
// its statistics. Used only on the loop's own thread, but for the statistics, which scrapes
// read from elsewhere.
class Loop {
 public:
  // A connection, registered for as long as it is served.
  class Member {
   public:
    // A member that is not `counted` does not show in the statistics' connections.
    Member(Loop& loop, boost::asio::ip::tcp::socket& socket, bool counted = true);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Waiting for a request that has not begun: a stop may close the connection now.
    void setIdle(bool idle) { idle_ = idle; }

   private:
    friend class Loop;
    Loop& loop_;
    boost::asio::ip::tcp::socket& socket_;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    bool idle_ = false;
    bool counted_ = true;
  };

  Loop(std::size_t routes, bool keepStats);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  ServerStats* stats() { return stats_.get(); }
  const ServerStats* stats() const { return stats_.get(); }

  bool stopping() const { return stopping_; }
  // On the loop's thread: from now on connections close once idle; the idle ones close now.
  // `drained` runs on this thread once the loop has no connection left.
  void stop(std::function<void()> drained);

 private:
  void join(Member& member);
  void leave(Member& member);

  // One thread runs the loop and its sockets, so the reactor needs no locks of its own; work
  // posted from other threads (the log writer, a stop) still goes through the scheduler's.
  boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::unique_ptr<ServerStats> stats_;
  Member* members_ = nullptr;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::function<void()> drained_;
};

}  // namespace http

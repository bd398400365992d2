#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/access.hpp"
#include "http/request.hpp"
#include "http/stats.hpp"
#include "http/timeouts.hpp"

namespace http {

// Where a loop's requests are logged, and whether their ids go on to the requests their handlers
// make of other services.
struct Tracing {
  AccessSink* accessLog = nullptr;
  bool forwardIds = false;
  explicit operator bool() const { return accessLog != nullptr || forwardIds; }
};

// The server's side of one event loop: its connections, their time limits, whether the server
// is stopping, and its statistics. Used only on the loop's own thread, but for the statistics,
// which scrapes read from elsewhere.
//
// Time limits are kept as nginx keeps its timers, coarsely: each connection notes the phase it
// is in and the tick at which the phase began, and while the loop has connections a timer
// sweeps them every kTick, closing those whose phase has run past its limit. A connection pays
// two stores when its phase changes, and no timer of its own.
//
// Memory: the allocator keeps what a burst freed unless asked to give it back. Once a loop has
// answered nothing for kIdleTrim after answering something, it asks (mimalloc for its thread's
// heap, or glibc's malloc_trim), and once more kIdleTrim later, so that the resident memory
// after a burst falls back near what is in use.
class Loop {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  static constexpr std::chrono::seconds kIdleTrim{1};
  static constexpr int kTrims = 2;  // the asks after each idle moment

  // What a connection is doing, for its time limit.
  enum class Phase : std::uint8_t {
    busy,       // answering: a handler runs, or a request waits its turn (no limit here)
    header,     // reading a request's header block, or waiting for the first request
    keepAlive,  // waiting for the next request
    body,       // reading a request body
    send,       // waiting for room to write an answer
    closing,    // the last answer is out; the client has a moment to take it (its own limit)
  };

  // A connection, registered for as long as it is served. It begins in the header phase.
  class Member {
   public:
    // A member that is not `counted` does not show in the statistics' connections.
    Member(Loop& loop, boost::asio::ip::tcp::socket& socket, bool counted = true);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // The connection is in `phase` from now on: its time starts again.
    void begin(Phase phase) {
      if ((phase == Phase::busy) != (phase_ == Phase::busy)) loop_.busy(phase == Phase::busy);
      phase_ = phase;
      since_ = loop_.tick_;
    }
    Phase phase() const { return phase_; }
    // The phase ran past its limit: the socket's operations were cancelled, and the connection
    // must close.
    bool timedOut() const { return timedOut_; }
    // Closed to make room for another (see closeLongestWaiting): as timedOut(), but the
    // connection closes at once, without an answer.
    bool evicted() const { return evicted_; }

   private:
    friend class Loop;
    Loop& loop_;
    boost::asio::ip::tcp::socket& socket_;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
    std::uint32_t since_ = 0;
    Phase phase_ = Phase::header;
    bool timedOut_ = false;
    bool evicted_ = false;
    bool counted_ = true;
  };

  Loop(std::size_t routes, bool keepStats, Timeouts timeouts = {}, Tracing tracing = {});
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& io() { return io_; }
  ServerStats* stats() { return stats_.get(); }
  const ServerStats* stats() const { return stats_.get(); }

  const Tracing& tracing() const { return tracing_; }
  // What the application keeps beside the loop, for its requests' handlers; set before it
  // serves.
  LoopContext* context() const { return context_; }
  void setContext(LoopContext* context) { context_ = context; }
  // An id for a request that brings none of its own.
  std::string newRequestId() { return ids_.next(); }

  // Closes the connection that has waited longest for a request (in the header or keep-alive
  // phase, with a request only begun or none), at once and without an answer, to make room for
  // a new one: its socket's operations are cancelled, and it closes within a few turns of the
  // loop. False when every connection is busy with a request or closing already.
  bool closeLongestWaiting();

  bool stopping() const { return stopping_; }
  // On the loop's thread: from now on connections close once their answer is out, and nothing
  // more is waited for from a client: what a connection has sent is read, and one without a
  // whole request closes now. `done` runs on this thread, once: when the loop has no connection
  // left (with false), or at `graceEnds` if it still has some, with whether any of them was
  // still answering a request (cut short by the end of the grace) rather than closing.
  void stop(std::chrono::steady_clock::time_point graceEnds, std::function<void(bool)> done);

 private:
  void join(Member& member);
  void leave(Member& member);
  // A connection begins answering (true) or is done answering.
  void busy(bool begins);
  void trimAt(std::chrono::steady_clock::time_point due);
  void trimWhenIdle();
  std::uint32_t ticksNow() const;
  void sweep();
  void sweepNext();
  void graceOver();
  void finishIfDrained();
  void finishStop(bool cutShort);

  // One thread runs the loop and its sockets, so the reactor needs no locks of its own; work
  // posted from other threads (the log writer, a stop) still goes through the scheduler's.
  boost::asio::io_context io_{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  std::unique_ptr<ServerStats> stats_;
  Tracing tracing_;
  LoopContext* context_ = nullptr;
  RequestIds ids_;
  Member* members_ = nullptr;
  std::size_t count_ = 0;
  bool stopping_ = false;
  std::function<void(bool)> stopped_;
  // Each phase's limit in ticks, 0 for none.
  std::array<std::uint32_t, 6> limits_{};
  bool limited_ = false;
  bool sweeping_ = false;
  std::uint32_t tick_ = 0;
  std::chrono::steady_clock::time_point epoch_;
  boost::asio::steady_timer sweeper_{io_};
  boost::asio::steady_timer grace_{io_};
  // Connections answering now; the heap's trims still due once the loop is idle.
  std::size_t busy_ = 0;
  int trimsDue_ = 0;
  bool trimWaits_ = false;
  std::chrono::steady_clock::time_point idleSince_{};
  boost::asio::steady_timer trimmer_{io_};
};

}  // namespace http

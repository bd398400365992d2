/*
 * Keeps an intrusive doubly linked list of live connections: a Member links itself in when built
 * and unlinks itself when destroyed, so the list owns nothing. stop() cancels the idle sockets and
 * leaves the busy ones, and the departure of the last member then runs the drained callback.
 */
#include "http/loop.hpp"

#include <vector>

namespace http {

Loop::Member::Member(Loop& loop, boost::asio::ip::tcp::socket& socket, bool counted)
    : loop_(loop), socket_(socket), counted_(counted) {
  loop_.join(*this);
}

Loop::Member::~Member() {
  loop_.leave(*this);
}

Loop::Loop(std::size_t routes, bool keepStats)
    : stats_(keepStats ? std::make_unique<ServerStats>(routes) : nullptr) {}

void Loop::join(Member& member) {
  member.next_ = members_;
  if (members_ != nullptr) members_->prev_ = &member;
  members_ = &member;
  ++count_;
  if (stats_ && member.counted_) stats_->connections.add(1);
}

void Loop::leave(Member& member) {
  if (member.prev_ != nullptr) member.prev_->next_ = member.next_;
  if (member.next_ != nullptr) member.next_->prev_ = member.prev_;
  if (members_ == &member) members_ = member.next_;
  --count_;
  if (stats_ && member.counted_) stats_->connections.add(-1);
  if (stopping_ && count_ == 0 && drained_) {
    // Moved out and cleared before the call, so a later leave() cannot run the same callback
    // again.
    auto drained = std::move(drained_);
    drained_ = nullptr;
    drained();
  }
}

void Loop::stop(std::function<void()> drained) {
  stopping_ = true;
  drained_ = std::move(drained);
  // Cancelling completes the idle reads later, on this thread, so the list stays put here.
  for (Member* m = members_; m != nullptr; m = m->next_) {
    if (m->idle_) {
      boost::system::error_code ignored;
      m->socket_.cancel(ignored);
    }
  }
  // With no member registered, no leave() is due to run the callback, so it runs here.
  if (count_ == 0 && drained_) {
    auto done = std::move(drained_);
    drained_ = nullptr;
    done();
  }
}

}  // namespace http

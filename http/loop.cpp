#include "http/loop.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <boost/asio/post.hpp>

// glibc's malloc_trim walks glibc's own heap, which a sanitizer's allocator leaves unused (and
// uninitialised: the walk faults).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CONSERVATION_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CONSERVATION_SANITIZER_HEAP 1
#endif
#endif

namespace http {
namespace {

// Asks the allocator to give the free pages of its heap back to the system: mimalloc's own call
// for the calling thread's heap when the process runs with mimalloc (LD_PRELOAD), which keeps
// what an idle thread freed otherwise; glibc's malloc_trim, for every arena, when glibc's malloc
// is the one in use (under another allocator its heap is unused, and the walk may fault).
void giveHeapBack() {
#if defined(__GLIBC__) && !defined(CONSERVATION_SANITIZER_HEAP)
  using Collect = void (*)(bool);
  static const auto collect = reinterpret_cast<Collect>(dlsym(RTLD_DEFAULT, "mi_collect"));
  static const bool glibcHeap =
      dlsym(RTLD_DEFAULT, "malloc") == dlsym(RTLD_DEFAULT, "__libc_malloc");
  if (collect != nullptr) {
    collect(true);
  } else if (glibcHeap) {
    malloc_trim(0);
  }
#endif
}

}  // namespace

Loop::Member::Member(Loop& loop, boost::asio::ip::tcp::socket& socket, bool counted)
    : loop_(loop), socket_(socket), since_(loop.tick_), counted_(counted) {
  loop_.join(*this);
}

Loop::Member::~Member() {
  loop_.leave(*this);
}

Loop::Loop(std::size_t routes, bool keepStats, Timeouts timeouts, Tracing tracing)
    : stats_(keepStats ? std::make_unique<ServerStats>(routes) : nullptr),
      tracing_(tracing),
      epoch_(std::chrono::steady_clock::now()) {
  auto ticks = [](std::chrono::seconds limit) { return static_cast<std::uint32_t>(limit / kTick); };
  limits_[static_cast<std::size_t>(Phase::header)] = ticks(timeouts.header);
  limits_[static_cast<std::size_t>(Phase::keepAlive)] = ticks(timeouts.keepAlive);
  limits_[static_cast<std::size_t>(Phase::body)] = ticks(timeouts.body);
  limits_[static_cast<std::size_t>(Phase::send)] = ticks(timeouts.send);
  for (std::uint32_t limit : limits_) limited_ = limited_ || limit != 0;
}

void Loop::join(Member& member) {
  member.next_ = members_;
  if (members_ != nullptr) members_->prev_ = &member;
  members_ = &member;
  ++count_;
  if (stats_ && member.counted_) stats_->connections.add(1);
  if (limited_ && !sweeping_) {
    // The count of ticks stood still while nothing was swept.
    sweeping_ = true;
    tick_ = ticksNow();
    member.since_ = tick_;
    sweepNext();
  }
}

void Loop::leave(Member& member) {
  if (member.phase_ == Phase::busy) busy(false);
  if (member.prev_ != nullptr) member.prev_->next_ = member.next_;
  if (member.next_ != nullptr) member.next_->prev_ = member.prev_;
  if (members_ == &member) members_ = member.next_;
  --count_;
  if (stats_ && member.counted_) stats_->connections.add(-1);
  if (stopping_ && count_ == 0) finishIfDrained();
}

void Loop::busy(bool begins) {
  if (begins) {
    ++busy_;
    trimsDue_ = kTrims;
    return;
  }
  if (--busy_ != 0) return;
  idleSince_ = std::chrono::steady_clock::now();
  if (!trimWaits_) trimAt(idleSince_ + kIdleTrim);  // else it looks again when it is due
}

void Loop::trimAt(std::chrono::steady_clock::time_point due) {
  trimWaits_ = true;
  trimmer_.expires_at(due);
  trimmer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) trimWhenIdle();
  });
}

// Runs kIdleTrim after the loop went idle, or after it last went idle again meanwhile.
void Loop::trimWhenIdle() {
  trimWaits_ = false;
  if (busy_ != 0) return;  // busy() waits again once the loop is idle
  const auto due = idleSince_ + kIdleTrim;
  if (std::chrono::steady_clock::now() < due) {
    trimAt(due);
    return;
  }
  if (trimsDue_ == 0) return;
  --trimsDue_;
  giveHeapBack();
  // Once more later: the blocks of this loop's heap that other threads free come back to it
  // only when it next looks.
  if (trimsDue_ != 0) trimAt(std::chrono::steady_clock::now() + kIdleTrim);
}

// A connection handed to this loop before the stop was posted here ahead of it; should its
// serving begin through the loop's queue too, it still does before this looks.
void Loop::finishIfDrained() {
  boost::asio::post(io_, [this] {
    if (count_ == 0) finishStop(false);
  });
}

void Loop::finishStop(bool cutShort) {
  if (!stopped_) return;
  auto stopped = std::move(stopped_);
  stopped_ = nullptr;
  grace_.cancel();
  stopped(cutShort);
}

std::uint32_t Loop::ticksNow() const {
  return static_cast<std::uint32_t>((std::chrono::steady_clock::now() - epoch_) / kTick);
}

void Loop::sweepNext() {
  sweeper_.expires_at(epoch_ + (tick_ + 1) * kTick);
  sweeper_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) sweep();
  });
}

void Loop::sweep() {
  tick_ = ticksNow();
  // A phase that began at tick t began at t * kTick or later: past t + limit it has lasted
  // at least its limit.
  for (Member* m = members_; m != nullptr; m = m->next_) {
    const std::uint32_t limit = limits_[static_cast<std::size_t>(m->phase_)];
    if (limit != 0 && tick_ - m->since_ > limit) {
      m->timedOut_ = true;
      // The cancelled operations complete later, on this thread, so the list stays put here.
      boost::system::error_code ignored;
      m->socket_.cancel(ignored);
    }
  }
  if (count_ == 0) {
    sweeping_ = false;
    return;
  }
  sweepNext();
}

bool Loop::closeLongestWaiting() {
  Member* longest = nullptr;
  // Newest first: among those that began their phase in the same tick, the last is the oldest.
  for (Member* m = members_; m != nullptr; m = m->next_) {
    const bool waiting = m->phase_ == Phase::header || m->phase_ == Phase::keepAlive;
    if (waiting && !m->timedOut_ && (longest == nullptr || m->since_ <= longest->since_)) {
      longest = m;
    }
  }
  if (longest == nullptr) return false;
  longest->timedOut_ = true;
  longest->evicted_ = true;
  boost::system::error_code ignored;
  longest->socket_.cancel(ignored);
  return true;
}

void Loop::stop(std::chrono::steady_clock::time_point graceEnds, std::function<void(bool)> done) {
  stopping_ = true;
  stopped_ = std::move(done);
  // Nothing of a request that has not arrived whole was accepted: the reads those connections
  // wait on end now, and what they find already sent is all they get.
  for (Member* m = members_; m != nullptr; m = m->next_) {
    if (m->phase_ == Phase::header || m->phase_ == Phase::keepAlive || m->phase_ == Phase::body) {
      boost::system::error_code ignored;
      m->socket_.cancel(ignored);
    }
  }
  if (count_ == 0) {
    finishIfDrained();
    return;
  }
  // With no grace the timer has run out already, but its wait completes only after the reads
  // cancelled above: the connections they end are gone, closing or answering by then.
  grace_.expires_at(graceEnds);
  grace_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) graceOver();
  });
}

void Loop::graceOver() {
  bool answering = false;
  for (Member* m = members_; m != nullptr; m = m->next_) {
    answering = answering || m->phase_ == Phase::busy || m->phase_ == Phase::send;
  }
  finishStop(answering);
}

}  // namespace http

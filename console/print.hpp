#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace console {

// Standard output belongs to one writer thread: a print is queued whole and written in order
// with the prints queued before it, so prints never split or interleave, whatever their size,
// and a slow reader of standard output never blocks the caller. Queued prints are written
// together, as one write when they fit.
void print(std::string_view text);

// The joined print style: operands separated by one space, a line feed at the end.
void printJoined(std::initializer_list<std::string_view> operands);

// Resumes at once while the queue for standard output is short; while it holds more than
// kHighWater bytes (its reader has stalled), waits for the writer to catch up without
// blocking the event loop. True when there is room. A wait cancelled through the coroutine's
// cancellation slot (its request's client left), or begun after such a cancellation, ends at
// once with false: the caller decides what it still prints. Prints themselves never wait.
boost::asio::awaitable<bool> waitForRoom();
inline constexpr std::size_t kHighWater = 1024 * 1024;

// Waits until everything queued on both streams so far has been written, or `limit` has
// passed; false when the writers did not catch up in time.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

// Prints queued for standard output and not yet written.
std::size_t printsWaiting();

// Starts both writers' threads now, on the CPUs the calling thread may use (a thread takes
// them from the thread that starts it): call it before threads that keep to one CPU start
// printing, so that the writers do not share that one CPU.
void startWriters();

// On an event loop's thread: the writers are woken through `post`, which runs the function it
// is given later on this thread, after what the loop has ready now; a turn's prints then cost
// one wake-up of each writer and go out together.
void deferWakeUps(std::function<void(std::function<void()>)> post);

}  // namespace console

#include "upstream/get.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "upstream/address.hpp"
#include "upstream/body.hpp"
#include "upstream/client_state.hpp"
#include "upstream/connect.hpp"
#include "upstream/field_text.hpp"
#include "upstream/pool.hpp"

namespace upstream {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How the connection's operations and the exchange's changes are awaited: the error and the
// result as a tuple, and the operation held by the awaiting coroutine, with no coroutine frame
// of its own (use_awaitable makes one for each, which a request waiting on a stalled upstream
// would hold while it waits).
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// A chain holds at most this many requests, so at most nine redirects are followed.
constexpr int kMaxRequests = 10;
// A redirect answer's body is read away (so its connection can be reused) up to this size;
// past it the connection is dropped instead.
constexpr std::size_t kRedirectDrainLimit = 2 * 1024;
// The header block of an answer may be this long.
constexpr std::uint32_t kHeaderLimit = 100 * 1024;
// Between the chunks of a body: a chunk-size line with its extensions may be this long, and the
// trailer block after the last chunk this long. Beast's parser holds such bytes back until they
// are whole, and bounds neither.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kTrailerLimit = 64 * 1024;
// What an answer is first read into, once it has begun to arrive: all of a small answer,
// header and body, fits.
constexpr std::size_t kFirstRead = 4 * 1024;
// A long body is read in larger steps, up to this.
constexpr std::size_t kLongRead = 64 * 1024;

// What the bytes at a chunk-size line hold (the CR LF that ends the last chunk's data may come
// first): the whole line within kChunkLineLimit and, for the last chunk, its trailer block within
// kTrailerLimit; not all of it yet; or more than a bound allows.
enum class ChunkLine { whole, wanting, over };
ChunkLine chunkLine(std::string_view held) {
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const std::size_t lineEnd = held.substr(0, kChunkLineLimit).find('\n');
  if (lineEnd == std::string_view::npos) {
    return held.size() < kChunkLineLimit ? ChunkLine::wanting : ChunkLine::over;
  }
  const std::size_t digits = std::min(held.find_first_not_of("0123456789abcdefABCDEF"), lineEnd);
  // Not the last chunk (or not a chunk-size line at all, which the parser refuses).
  if (digits == 0 || held.substr(0, digits).find_first_not_of('0') != std::string_view::npos) {
    return ChunkLine::whole;
  }
  const std::string_view trailer = held.substr(lineEnd + 1);
  if (trailer.starts_with("\r\n") ||
      trailer.substr(0, kTrailerLimit).find("\r\n\r\n") != std::string_view::npos) {
    return ChunkLine::whole;
  }
  return trailer.size() < kTrailerLimit ? ChunkLine::wanting : ChunkLine::over;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "5s", or "1500ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// The cause of a failed exchange once connected, in the words users know from libcurl where
// it has some for the case.
std::string readCause(const error_code& ec) {
  if (ec == bh::error::end_of_stream || ec == asio::error::eof) return "Empty reply from server";
  if (ec == bh::error::header_limit) return "Too large response headers";
  if (ec == asio::error::connection_reset) return "Recv failure: Connection reset by peer";
  if (ec.category() == make_error_code(bh::error::end_of_stream).category()) {
    return "Weird server reply (" + ec.message() + ")";
  }
  return ec.message();
}

}  // namespace

// One request and the redirects it follows, run by a coroutine of its own on the client's loop
// (started by start()), while the Get's owner waits for the head or the end of the body. The
// coroutine holds the exchange; the Get holds it too, and tells it when it goes.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<ClientState> client, std::string url, BodySink sink, std::size_t service,
           std::string header)
      : client_(std::move(client)),
        url_(std::move(url)),
        sink_(std::move(sink)),
        target_(sink_, client_->decoders),
        header_(std::move(header)),
        service_(service < kServices ? service : 0) {}

  ~Exchange() {
    target_.release();
    if (client_->stats && phase_ != Phase::made && phase_ != Phase::dropped) {
      client_->stats->requests[service_][static_cast<std::size_t>(outcome())].add();
      client_->stats->durations[service_].observe(Clock::now() - startedAt_);
    }
  }

  void start();
  // Ends the request for good, failing it with kCancelledCause unless it has ended already.
  void cancel();
  // The Get has gone: the request stops, and nothing more reaches the sink.
  void abandon();

  bool headReady() const {
    return phase_ == Phase::reading || phase_ == Phase::stopping || phase_ == Phase::ended;
  }
  // Ended, by the coroutine or from outside it (a cancellation, the time limit, the Get gone):
  // the coroutine starts nothing more once it sees this.
  bool done() const {
    return phase_ == Phase::dropped || phase_ == Phase::stopping || phase_ == Phase::ended;
  }
  // Completes when the head or the end may have been reached, or when the wait is cancelled
  // through its cancellation slot (with operation_aborted).
  template <class Token>
  auto changed(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          // The type-erased handler takes the slot over for a state of its own: the handler
          // goes into that state's slot.
          waiter_.emplace(std::move(handler));
          auto slot = asio::get_associated_cancellation_slot(*waiter_);
          if (slot.is_connected()) {
            // The handler may outlive this wait, and the exchange too; then it does nothing.
            slot.assign([weak = weak_from_this()](asio::cancellation_type) {
              if (auto self = weak.lock()) self->resume(asio::error::operation_aborted);
            });
          }
        },
        token);
  }

  const Response* response() const { return answer_ != Answer::none ? &response_ : nullptr; }
  const std::string* error() const { return error_ ? &*error_ : nullptr; }
  bool bodyCutShort() const { return answer_ == Answer::cutShort; }
  Outcome outcome() const {
    if (error_) return failure_;
    if (answer_ == Answer::cutShort) return Outcome::read;
    return statusOutcome(response_.status);
  }

 private:
  using Parser = bh::response_parser<DecodingBody>;

  // Where the exchange is. Each phase comes after those before it, bar dropped, which follows
  // made only; ended may follow made directly (a request cancelled before it started).
  enum class Phase : std::uint8_t {
    made,      // not started: nothing sent, nothing counted
    dropped,   // the Get went before the request started: it never runs, and is not counted
    asking,    // the coroutine runs: a request of the chain is sent, or its answer's head read
    reading,   // the coroutine runs: the final answer's head is handed over, its body read
    stopping,  // ended from outside (see done) while the coroutine still runs
    ended,     // the coroutine has returned, or never ran
  };
  // What the Get's owner has of the answer: nothing, the answer (its head, and the body as it
  // goes to the sink), or the answer with its body cut short by an error after its head.
  enum class Answer : std::uint8_t { none, handedOver, cutShort };

  // What the answer whose header has come asks for next.
  enum class Next { body, redirect, stop };

  void ended(std::exception_ptr failure);
  asio::awaitable<void> chain();
  bool prepareHop();
  asio::awaitable<bool> requestHead();
  bool takeKept();
  asio::awaitable<bool> connectNew();
  bool sendNow(std::size_t& sent, error_code& ec);
  asio::awaitable<error_code> sendRest(std::size_t sent);
  error_code takeHeader(std::size_t end, bool& interim);
  Next afterHead();
  asio::awaitable<error_code> readBody();
  std::uint64_t answerLimit() const { return client_->options.bodyLimit + kHeaderLimit; }
  void newParser();
  void handOver();
  void expire();
  void fail(std::string_view address, std::string_view cause, Outcome kind);
  void finish();
  void wake();
  void resume(error_code ec);

  std::shared_ptr<ClientState> client_;
  std::string url_;  // the current request of the chain
  BodySink sink_;
  BodyTarget target_;
  std::string header_;
  std::size_t service_;
  std::optional<Connection> connection_;
  boost::beast::flat_buffer buffer_;
  // The current request of the chain, from its address until it is written (made again from
  // the address when a kept connection has to be replaced).
  std::unique_ptr<Hop> hop_;
  std::string key_;                 // the current request's route (Route::key)
  std::string next_;                // where a redirect leads
  std::unique_ptr<Parser> parser_;  // once the answer has begun to arrive
  Response response_;
  std::optional<std::string> error_;
  Outcome failure_ = Outcome::other;  // what kind, when error_ is set
  // The Get's owner waiting for the head or the end: a handler rather than a timer, for the
  // memory of every request in flight.
  std::optional<asio::any_completion_handler<void(error_code)>> waiter_;
  // Bounds the whole request, redirects and body included (ClientOptions::requestTimeout).
  std::unique_ptr<asio::steady_timer> deadline_;  // with a limit only
  asio::cancellation_signal stop_;                // ends what the coroutine waits for
  Clock::time_point startedAt_{};
  int requests_ = 0;
  Phase phase_ = Phase::made;
  Answer answer_ = Answer::none;
  // The bytes of the current request's answer read so far, interim answers and framing
  // included: at most the body bound (ClientOptions::bodyLimit) and the header bound together.
  std::uint64_t answerBytes_ = 0;
  // Of a chunked body, the bytes of the current chunk's data the parser has not taken yet: 0
  // at a chunk-size line. Set by the parser at each chunk-size line.
  std::uint64_t chunkLeft_ = 0;
  struct ChunkStart {
    std::uint64_t& left;
    void operator()(std::uint64_t size, boost::beast::string_view, error_code& ec) {
      left = size;
      ec = {};
    }
  } chunkStart_{chunkLeft_};
};

void Exchange::start() {
  if (phase_ != Phase::made) return;
  startedAt_ = Clock::now();
  const std::chrono::milliseconds limit = client_->options.requestTimeout;
  if (limit.count() > 0) {
    deadline_ = std::make_unique<asio::steady_timer>(client_->io, limit);
    deadline_->async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->expire();
    });
  }
  phase_ = Phase::asking;
  // The handler holds the exchange, and with it the signal, until the coroutine's end has
  // cleared what it installed in the signal's slot.
  asio::co_spawn(client_->io, chain(),
                 asio::bind_cancellation_slot(
                     stop_.slot(), [self = shared_from_this()](std::exception_ptr failure) {
                       self->ended(failure);
                     }));
}

void Exchange::cancel() {
  if (done()) return;
  if (phase_ == Phase::made) startedAt_ = Clock::now();
  fail(url_, kCancelledCause, Outcome::cancelled);
  finish();
}

void Exchange::abandon() {
  target_.stop();
  if (done()) return;
  if (phase_ == Phase::made) {
    phase_ = Phase::dropped;
  } else {
    phase_ = Phase::stopping;
    stop_.emit(asio::cancellation_type::terminal);
  }
  if (deadline_) deadline_->cancel();
}

void Exchange::expire() {
  if (done()) return;
  fail(url_, "no complete answer within " + durationText(client_->options.requestTimeout),
       Outcome::timeout);
  finish();
}

void Exchange::fail(std::string_view address, std::string_view cause, Outcome kind) {
  error_ = getError(address, cause);
  failure_ = kind;
}

// Ends the request from outside the coroutine (not yet done): a running one is stopped.
void Exchange::finish() {
  if (phase_ == Phase::made) {
    phase_ = Phase::ended;
  } else {
    phase_ = Phase::stopping;
    stop_.emit(asio::cancellation_type::terminal);
  }
  if (deadline_) deadline_->cancel();
  wake();
}

void Exchange::wake() {
  if (!waiter_) return;
  auto slot = asio::get_associated_cancellation_slot(*waiter_);
  if (slot.is_connected()) slot.clear();
  resume({});
}

// Resumes the waiter on the loop. A cancellation comes here from the slot's own handler, which
// clearing the slot would destroy while it runs: wake() clears it, this does not.
void Exchange::resume(error_code ec) {
  if (!waiter_) return;
  auto handler = std::move(*waiter_);
  waiter_.reset();
  asio::post(client_->io, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

// After the coroutine, from its completion handler: a frame less for every request in flight.
void Exchange::ended(std::exception_ptr failure) {
  const bool wasDone = done();
  if (failure && !wasDone) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      fail(url_, e.what(), Outcome::other);
    } catch (...) {
      fail(url_, kBrokeOffCause, Outcome::other);
    }
  }
  phase_ = Phase::ended;
  connection_.reset();
  parser_.reset();
  target_.release();
  if (wasDone) return;
  if (deadline_) deadline_->cancel();
  wake();
}

// The coroutine's frames stay small: they are held while a request waits, and what needs no
// wait is done in plain functions.
asio::awaitable<void> Exchange::chain() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    ++requests_;
    if (!prepareHop() || !co_await requestHead()) co_return;
    const Next next = afterHead();
    if (next == Next::stop) co_return;
    const error_code ec = co_await readBody();
    if (done()) co_return;
    if (next == Next::redirect) {
      url_ = std::move(next_);
      continue;
    }
    // A gzip stream begun and not ended is cut short too, whatever the framing said.
    if ((ec && !target_.endedWithStream()) || target_.unfinished()) answer_ = Answer::cutShort;
    target_.release();
    co_return;
  }
}

bool Exchange::prepareHop() {
  std::string cause;
  std::optional<Hop> hop = client_->origins.hopFor(url_, client_->options.proxies, cause);
  if (!hop) {
    fail(url_, cause, Outcome::other);
    return false;
  }
  key_ = hop->route.key();
  hop_ = std::make_unique<Hop>(std::move(*hop));
  return true;
}

// Sends the request over a kept connection of the route, or a new one, and reads the answer's
// status line and header fields. A kept connection the server has closed meanwhile gives no
// answer at all: then the request goes once more, over a new connection. False when the
// request failed or ended meanwhile.
//
// Nothing of the answer is allocated before its first bytes have arrived: a connection waits
// for them without a buffer (a TLS one without its record buffers), as a request to a stalled
// upstream may wait long. The header block is read whole and taken as received (see
// readHeaderBlock); Beast's parser then reads a strict copy of it (strictCopy), for the framing
// of the body.
asio::awaitable<bool> Exchange::requestHead() {
  for (bool retry = false;; retry = true) {
    // A kept connection with bytes waiting is not taken (see Pool::take).
    const bool reused = !retry && takeKept();
    if (!hop_ && !prepareHop()) co_return false;  // written once already, over a kept connection
    if (!connection_) {
      if (!co_await connectNew()) co_return false;
      // What a server sends before it is asked would be read as the answer: such a connection
      // is given up, and the request goes once more, over another. (A new TLS connection may
      // have the server's session tickets waiting, which are no answer.)
      if (!connection_->tls() && hasUnreadInput(*connection_)) {
        connection_.reset();
        if (!retry) continue;
        fail(url_, "Weird server reply (data before the request was sent)", Outcome::read);
        co_return false;
      }
    }
    bool gotBytes = false;  // the answer has begun
    answerBytes_ = 0;
    error_code ec;
    std::size_t sent = 0;
    if (!sendNow(sent, ec)) ec = co_await sendRest(sent);
    if (done()) co_return false;
    hop_.reset();  // not held while the answer is awaited
    buffer_.clear();
    if (!ec) {
      std::tie(ec) = co_await connection_->async_wait_answer(use_tuple);
      if (done()) co_return false;
    }
    for (bool interim = !ec; interim;) {
      interim = false;
      std::size_t end = 0;
      for (std::size_t seen = 0;
           !ec &&
           (end = headerBlockEnd({static_cast<const char*>(buffer_.data().data()), buffer_.size()},
                                 seen)) == 0;) {
        if (buffer_.size() >= kHeaderLimit || answerBytes_ >= answerLimit()) {
          ec = bh::error::header_limit;
          break;
        }
        seen = buffer_.size();
        const std::size_t room =
            std::max<std::size_t>(buffer_.capacity() - buffer_.size(), kFirstRead);
        std::size_t n = 0;
        std::tie(ec, n) = co_await connection_->async_read_some(buffer_.prepare(room), use_tuple);
        if (done()) co_return false;
        buffer_.commit(n);
        answerBytes_ += n;
        gotBytes = gotBytes || n != 0;
        if (ec == asio::error::eof && gotBytes) ec = bh::error::partial_message;
      }
      if (!ec) ec = takeHeader(end, interim);
    }
    if (!ec) co_return true;
    connection_.reset();
    if (reused && !gotBytes) continue;
    fail(url_, readCause(ec), Outcome::read);
    co_return false;
  }
}

bool Exchange::takeKept() {
  std::optional<Connection> kept = client_->pool.take(key_);
  if (!kept) return false;
  connection_.emplace(std::move(*kept));
  return true;
}

asio::awaitable<bool> Exchange::connectNew() {
  client_->startResolver();
  Connected connected = co_await connect(
      hop_->route, *client_->tls,
      ConnectLimits{.tlsHandshake = client_->options.tlsHandshakeTimeout}, &client_->sessions);
  if (done()) co_return false;
  if (!connected.connection) {
    fail(url_, connected.cause, connected.kind);
    co_return false;
  }
  connection_.emplace(std::move(*connected.connection));
  if (client_->stats) client_->stats->connectionsOpened[service_].add();
  co_return true;
}

namespace {

// A buffer each loop thread keeps, for text made and used with no wait in between: the request
// of a hop as it goes on the wire, then the header block of its answer as the parser reads it.
thread_local std::string wire;

void writeRequest(const Hop& hop, const std::string& header) {
  wire.assign("GET ").append(hop.target).append(" HTTP/1.1\r\nHost: ").append(hop.host);
  wire.append("\r\nUser-Agent: conservation/1.0\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n");
  if (hop.route.absoluteForm() && !hop.route.proxy->authorization.empty()) {
    wire.append("Proxy-Authorization: ").append(hop.route.proxy->authorization).append("\r\n");
  }
  if (!header.empty()) wire.append(header).append("\r\n");
  wire.append("\r\n");
}

}  // namespace

// Writes at once what the connection takes, without a trip through the loop: true when the
// whole request is written or the writing failed; else `sent` says how much is, and sendRest
// writes the rest.
bool Exchange::sendNow(std::size_t& sent, error_code& ec) {
  writeRequest(*hop_, header_);
  sent = connection_->writeNow(asio::buffer(wire), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  return ec || sent == wire.size();
}

// Called at once after sendNow: the loop thread's buffer is not this request's across a wait.
asio::awaitable<error_code> Exchange::sendRest(std::size_t sent) {
  std::string rest = wire.substr(sent);
  auto [ec, n] = co_await asio::async_write(*connection_, asio::buffer(rest), use_tuple);
  co_return ec;
}

// Takes the header block that ends at `end` in the buffer. `interim`: it was an interim answer
// (100 Continue, 103 Early Hints), and the real one follows.
error_code Exchange::takeHeader(std::size_t end, bool& interim) {
  // The bound holds however the block's bytes came: the last read may have taken it past.
  if (end > kHeaderLimit) return bh::error::header_limit;
  const std::string_view block(static_cast<const char*>(buffer_.data().data()), end);
  if (!readHeaderBlock(block, response_)) return bh::error::bad_version;
  strictCopy(block, wire);
  buffer_.consume(end);
  newParser();
  error_code ec;
  parser_->put(asio::buffer(wire), ec);
  if (!ec && !parser_->is_header_done()) ec = bh::error::partial_message;
  const unsigned status = parser_->get().result_int();
  interim = !ec && status / 100 == 1 && status != 101;
  return ec;
}

// Follows a redirect (its body is then read away, so that the connection serves the next
// request; a long one is dropped), or hands the answer over; stop: the request has failed.
Exchange::Next Exchange::afterHead() {
  const auto status = static_cast<unsigned>(response_.status);
  std::string_view location;
  for (const auto& [name, value] : response_.fields) {
    if (sameIgnoringCase(name, "Location")) {
      location = value;
      break;
    }
  }
  if (isRedirect(status) && !location.empty()) {
    if (requests_ >= kMaxRequests) {
      handOver();
      response_.bodyClosed = true;
      fail(location, "stopped after 10 redirects", Outcome::redirectLimit);
      return Next::stop;
    }
    std::string problem;
    std::optional<std::string> next = resolveLocation(url_, location, problem);
    if (!next) {
      fail(url_, "failed to parse Location header \"" + std::string(location) + "\": " + problem,
           Outcome::read);
      return Next::stop;
    }
    next_ = std::move(*next);
    target_.expect({});
    target_.drain(kRedirectDrainLimit);
    return Next::redirect;
  }
  if (isRedirect(status) && status <= 303) {
    fail(url_, std::to_string(status) + " response missing Location header", Outcome::read);
    return Next::stop;
  }
  handOver();
  phase_ = Phase::reading;
  wake();
  return Next::body;
}

void Exchange::newParser() {
  parser_ = std::make_unique<Parser>();
  // The bound is kept on the block as received; its strict copy may be longer.
  parser_->header_limit(2 * kHeaderLimit);
  parser_->body_limit(boost::none);  // the sink bounds the decoded body
  parser_->get().body().target = &target_;
  chunkLeft_ = 0;
  parser_->on_chunk_header(chunkStart_);
}

// Reads the body into the target; a connection whose answer was read to its end, with nothing
// after it, goes back to the pool, any other is closed. The framing of a chunked body and every
// byte of the answer are bounded (kChunkLineLimit, kTrailerLimit, answerLimit): past a bound the
// body ends as at a read error.
asio::awaitable<error_code> Exchange::readBody() {
  Parser& parser = *parser_;
  // A chunked body one element at a time (a chunk-size line, a piece of a chunk's data), so
  // that each chunk-size line is looked at before the parser reads it, whether it came whole
  // or in pieces.
  parser.eager(!parser.chunked());
  error_code ec;
  for (;;) {
    // What is in the buffer is parsed first, without a trip through the loop: most answers
    // are whole once their header fields are in.
    while (!parser.is_done() && buffer_.size() != 0) {
      const bool atLine = parser.chunked() && chunkLeft_ == 0;
      if (atLine) {
        const ChunkLine line =
            chunkLine({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
        if (line == ChunkLine::over) ec = bh::error::body_limit;
        if (line != ChunkLine::whole) break;
      }
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!atLine) chunkLeft_ -= std::min<std::uint64_t>(used, chunkLeft_);
      if (ec == bh::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (ec || parser.is_done()) break;
    // Into the room the buffer has, or more for a long body, up to kLongRead at a time.
    const std::uint64_t wanted = parser.content_length_remaining().value_or(kLongRead);
    const std::size_t room = std::clamp<std::uint64_t>(
        std::max<std::uint64_t>(buffer_.capacity() - buffer_.size(), wanted), 512, kLongRead);
    std::size_t n = 0;
    std::tie(ec, n) = co_await connection_->async_read_some(buffer_.prepare(room), use_tuple);
    if (done()) co_return ec;
    buffer_.commit(n);
    answerBytes_ += n;
    if (answerBytes_ > answerLimit()) {
      ec = bh::error::body_limit;
      break;
    }
    if (ec == asio::error::eof) {
      parser.put_eof(ec);  // the end of a body that the close delimits
      break;
    }
    if (ec) break;
  }
  if (!ec && parser.keep_alive() && buffer_.size() == 0) {
    client_->pool.give(key_, std::move(*connection_));
  }
  connection_.reset();
  co_return ec;
}

void Exchange::handOver() {
  std::string_view coding;
  for (const auto& [name, value] : response_.fields) {
    if (sameIgnoringCase(name, "Content-Encoding")) coding = value;
  }
  target_.expect(coding);
  answer_ = Answer::handedOver;
}

Get::Get(Client& client, std::string url, BodySink sink, std::size_t service, std::string header)
    : exchange_(std::make_shared<Exchange>(client.state_, std::move(url), std::move(sink), service,
                                           std::move(header))) {}

Get::~Get() {
  if (exchange_) exchange_->abandon();
}

Get::Get(Get&&) noexcept = default;

Get& Get::operator=(Get&& other) noexcept {
  if (this != &other) {
    if (exchange_) exchange_->abandon();
    exchange_ = std::move(other.exchange_);
  }
  return *this;
}

asio::awaitable<void> Get::waitUntil(bool (Exchange::*reached)() const) {
  // Held across the waits: a Get moved from meanwhile leaves the exchange to its new owner.
  std::shared_ptr<Exchange> exchange = exchange_;
  // Read from the state itself: a nested coroutine awaited after a cancellation would throw.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };
  if (cancelled()) {
    exchange->cancel();
    co_return;
  }
  exchange->start();
  while (!((*exchange).*reached)()) {
    co_await exchange->changed(use_tuple);
    if (cancelled()) {
      exchange->cancel();
      co_return;
    }
  }
}

asio::awaitable<void> Get::head() {
  return waitUntil(&Exchange::headReady);
}

asio::awaitable<void> Get::body() {
  return waitUntil(&Exchange::done);
}

void Get::start() {
  exchange_->start();
}

const Response* Get::response() const {
  return exchange_->response();
}

const std::string* Get::error() const {
  return exchange_->error();
}

bool Get::bodyCutShort() const {
  return exchange_->bodyCutShort();
}

Outcome Get::outcome() const {
  return exchange_->outcome();
}

}  // namespace upstream

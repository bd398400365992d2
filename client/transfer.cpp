#include "client/transfer.hpp"
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "client/get.hpp"
#include "client/header_lines.hpp"

namespace client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A chain holds at most this many requests, so at most nine redirects are followed.
constexpr int kMaxRequests = 10;
// A redirect answer's body is read away (so its connection can be reused) up to this size;
// past it the connection is dropped instead.
constexpr std::size_t kRedirectDrainLimit = 2 * 1024;
// Covers the TCP connection; the TLS handshake has a limit of its own (see onTlsTimeout).
constexpr long kConnectTimeoutMs = 30'000;
// libcurl applies this when it next looks for a connection to reuse: it closes the cached ones
// idle for longer. It has no timer of its own, so a loop with no requests keeps its idle
// connections (at most kMaxIdleConnections) until its next request.
constexpr long kIdleConnectionSeconds = 90;
// Debian's hashed directory of the system's trusted roots.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Resolves a Location field against the address it answered, as libcurl does when it follows
// redirects itself.
std::optional<std::string> resolve(const std::string& base, const std::string& location,
                                   std::string& problem) {
  CURLU* url = curl_url();
  std::optional<std::string> resolved;
  CURLUcode code = curl_url_set(url, CURLUPART_URL, base.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(url, CURLUPART_URL, &text, 0);
  if (code == CURLUE_OK) {
    resolved = text;
  } else {
    problem = curl_url_strerror(code);
  }
  curl_free(text);
  curl_url_cleanup(url);
  return resolved;
}

// The kind of failure a finished transfer's result code stands for.
Outcome failureKind(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return Outcome::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return Outcome::tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return Outcome::redirectLimit;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SEND_ERROR:
      return Outcome::read;
    default:
      return Outcome::other;
  }
}

}  // namespace

// The options every request of a client shares, then this request's own data pointers.
void Transfer::configure() {
  const ClientOptions& options = client_.options;
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::onPrerequest);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "conservation/1.0");
  // Sent as given: the caller has percent-encoded every value, dot segments included.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  // gzip is asked for, and decoded in the body path (GzipDecoder), not by libcurl.
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // No overall limit and none on waiting for the answer: only connection set-up is bounded.
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, options.receiveBufferSize);
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, client_.proxies.noProxy.c_str());
  // The answer to a proxy's CONNECT is not the answer to our request.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.extraCaFile.empty()) {
    curl_easy_setopt(easy_, CURLOPT_CAINFO, options.extraCaFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAPATH, kSystemCaPath);
  }
  client_.multi->adopt(easy_);
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errorBuffer_);
}

Transfer::Transfer(ClientState& client, std::string url, BodySink sink, std::size_t service,
                   std::string header)
    : client_(client),
      easy_(curl_easy_init()),
      service_(service < kServices ? service : 0),
      sink_(std::move(sink)),
      url_(std::move(url)) {
  errorBuffer_[0] = '\0';
  if (easy_ == nullptr) {
    fail(url_, curl_easy_strerror(CURLE_OUT_OF_MEMORY), Outcome::other);
    headReady_ = done_ = true;
    return;
  }
  // A handle of its own: libcurl 7.88 reads freed memory in easy handles reused after some
  // transfers (the upstream fuzz target finds it within seconds), so none is kept for reuse.
  configure();
  if (!header.empty()) {
    headers_ = curl_slist_append(nullptr, header.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }
}

Transfer::~Transfer() {
  abandon();
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
  client_.decoders.give(std::move(decoder_));
  if (client_.stats && started_) {
    client_.stats->requests[service_][static_cast<std::size_t>(outcome())].add();
    client_.stats->durations[service_].observe(Clock::now() - startedAt_);
  }
}

Outcome Transfer::outcome() const {
  if (error_) return failure_;
  if (bodyCutShort_) return Outcome::read;
  return statusOutcome(response_.status);
}

void Transfer::start() {
  if (started_) return;
  started_ = true;
  startedAt_ = Clock::now();
  if (done_) return;
  if (client_.options.requestTimeout.count() > 0) armDeadline();
  beginHop(std::move(url_));
}

void Transfer::cancel() {
  started_ = true;
  if (startedAt_ == Clock::time_point()) startedAt_ = Clock::now();
  abandon();
  if (done_) return;
  if (!error_) fail(effectiveUrl(), kCancelledCause, Outcome::cancelled);
  complete();
}

void Transfer::abandon() {
  if (handshakeTimer_) handshakeTimer_->cancel();
  if (inMulti_) {
    client_.multi->remove(easy_);
    inMulti_ = false;
  }
}

void Transfer::beginHop(std::string url) {
  url_ = std::move(url);
  ++requests_;
  next_.clear();
  location_.clear();
  drained_ = 0;
  inHeader_ = redirecting_ = connected_ = false;
  errorBuffer_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROXY, client_.proxies.forUrl(url_).c_str());
  sockets_.clear();
  if (CURLMcode code = client_.multi->add(easy_); code != CURLM_OK) {
    fail(url_, curl_multi_strerror(code), Outcome::other);
    complete();
    return;
  }
  inMulti_ = true;
}

// No exception may cross libcurl: each callback catches what it calls, and fails the step.
size_t Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  size_t bytes = size * count;
  try {
    return static_cast<Transfer*>(self)->headerLine({data, bytes}) ? bytes : 0;
  } catch (...) {
    return 0;
  }
}

bool Transfer::headerLine(std::string_view line) {
  // After the answer's fields come only trailers, which are not handed over.
  if (headReady_ || redirecting_) return true;
  if (std::optional<Response> status = parseStatusLine(line)) {
    response_ = std::move(*status);
    location_.clear();
    inHeader_ = true;
    return true;
  }
  if (!inHeader_) return true;
  std::string_view content = withoutLineEnd(line);
  if (content.empty()) {
    inHeader_ = false;
    return endOfHeader();
  }
  if (content.front() == ' ' || content.front() == '\t') {
    // An obsolete folded continuation of the previous field.
    if (!response_.fields.empty()) {
      response_.fields.back().second.append(" ").append(trimmed(content));
    }
    return true;
  }
  if (std::optional<Field> field = parseField(content)) {
    response_.fields.emplace_back(field->name, field->value);
    if (location_.empty() && sameIgnoringCase(field->name, "Location")) {
      location_ = field->value;
    }
  }
  return true;
}

// Decides what the answer whose fields just ended is. Returning false aborts the transfer.
bool Transfer::endOfHeader() {
  long status = response_.status;
  if (status >= 100 && status < 200) return true;  // an interim answer; the real one follows
  if (isRedirect(status) && !location_.empty()) {
    if (requests_ >= kMaxRequests) {
      response_.bodyClosed = true;
      handedOver_ = true;
      fail(location_, "stopped after 10 redirects", Outcome::redirectLimit);
      return false;
    }
    std::string problem;
    if (std::optional<std::string> target = resolve(url_, location_, problem)) {
      next_ = std::move(*target);
      redirecting_ = true;
      return true;
    }
    fail(effectiveUrl(), "failed to parse Location header \"" + location_ + "\": " + problem,
         Outcome::read);
    return false;
  }
  if (isRedirect(status) && status <= 303) {
    fail(effectiveUrl(), std::to_string(status) + " response missing Location header",
         Outcome::read);
    return false;
  }
  for (const auto& [name, value] : response_.fields) {
    if (sameIgnoringCase(name, "Content-Encoding")) {
      const std::string_view coding = trimmed(value);
      gzip_ = sameIgnoringCase(coding, "gzip") || sameIgnoringCase(coding, "x-gzip");
    }
  }
  headReady_ = true;
  handedOver_ = true;
  wake(headWaiter_);
  return true;
}

size_t Transfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  size_t bytes = size * count;
  if (transfer.redirecting_) {
    transfer.drained_ += bytes;
    return transfer.drained_ > kRedirectDrainLimit ? 0 : bytes;
  }
  if (!transfer.headReady_ || !transfer.sink_) return bytes;
  try {
    std::string_view chunk(data, bytes);
    if (!transfer.gzip_) return transfer.sink_(chunk) ? bytes : 0;
    // The document ended with its stream, and what follows it is not read: more bytes end
    // the transfer there, and curl closes the connection rather than keep it for reuse with
    // the rest still arriving. (The decoder ignores those that came with the stream's end.)
    if (transfer.gzipDone_) return transfer.endAtStreamEnd();
    // The decoder's large state is taken only now, so a request still waiting holds none.
    if (!transfer.decoder_) transfer.decoder_ = transfer.client_.decoders.take();
    if (!transfer.decoder_->feed(chunk, transfer.sink_)) return 0;
    // Given back as soon as the stream is whole, for the next body of this loop.
    if (transfer.decoder_->finished()) {
      transfer.gzipDone_ = true;
      transfer.client_.decoders.give(std::move(transfer.decoder_));
    }
    return bytes;
  } catch (...) {
    return 0;  // ends the body
  }
}

size_t Transfer::endAtStreamEnd() {
  endedAtStreamEnd_ = true;
  return 0;
}

curl_socket_t Transfer::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(self);
  curl_socket_t fd = CURL_SOCKET_BAD;
  try {
    fd = transfer.client_.multi->open(*address);
    if (fd == CURL_SOCKET_BAD) return fd;
    transfer.sockets_.push_back(fd);
    if (transfer.client_.stats) transfer.client_.stats->connectionsOpened[transfer.service_].add();
    // A new connection, so a handshake to bound; a reused one has had its handshake.
    if (transfer.sockets_.size() == 1 && isHttpsUrl(transfer.url_)) {
      transfer.armHandshakeTimer(Clock::now() + transfer.client_.options.tlsHandshakeTimeout);
    }
  } catch (...) {
    // curl closes what it was given back through the close hook
  }
  return fd;
}

int Transfer::onPrerequest(void* self, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(self);
  transfer.connected_ = true;
  if (transfer.handshakeTimer_) transfer.handshakeTimer_->cancel();
  return CURL_PREREQFUNC_OK;
}

void Transfer::finished(CURL* easy, CURLcode result) {
  Transfer* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  if (transfer != nullptr) transfer->onFinished(result);
}

void Transfer::onFinished(CURLcode result) {
  abandon();
  // A redirect is followed even when its body ended badly, as its body is not wanted.
  if (!error_ && redirecting_) {
    beginHop(std::move(next_));
    return;
  }
  if (!error_ && !headReady_) {
    std::string_view cause = withoutLineEnd(errorBuffer_);
    fail(effectiveUrl(), cause.empty() ? curl_easy_strerror(result) : cause, failureKind(result));
  } else if (!error_ && !endedAtStreamEnd_ && (result != CURLE_OK || decoder_)) {
    bodyCutShort_ = true;  // an error after the head, or a gzip stream begun and not ended
  }
  client_.decoders.give(std::move(decoder_));
  complete();
}

// Limits the handshake from the moment TCP is connected (libcurl's own connect time is only
// known once TLS is done too): the timer first fires one timeout after the socket was opened,
// then again at the connect instant plus the timeout; onPrerequest (connection ready, TLS
// done) cancels it.
void Transfer::armHandshakeTimer(Clock::time_point at) {
  if (!handshakeTimer_) {
    handshakeTimer_ = std::make_unique<asio::steady_timer>(client_.multi->io());
  }
  handshakeTimer_->expires_at(at);
  handshakeTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto transfer = weak.lock()) transfer->checkHandshake();
  });
}

void Transfer::checkHandshake() {
  if (!inMulti_ || connected_) return;
  std::optional<Clock::time_point> tcpConnected;
  for (curl_socket_t fd : sockets_) {
    auto at = client_.multi->connectedAt(fd);
    if (at && (!tcpConnected || *at < *tcpConnected)) tcpConnected = at;
  }
  auto timeout = client_.options.tlsHandshakeTimeout;
  auto now = Clock::now();
  if (!tcpConnected) {  // still connecting: CURLOPT_CONNECTTIMEOUT bounds that part
    armHandshakeTimer(now + timeout);
    return;
  }
  if (now < *tcpConnected + timeout) {
    armHandshakeTimer(*tcpConnected + timeout);
    return;
  }
  abandon();
  fail(effectiveUrl(), "TLS handshake timeout", Outcome::tls);
  complete();
}

namespace {

// "5s", or "1500ms" for a limit that is not whole seconds.
std::string durationText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

// The time limit runs from the first request of the chain; when it passes, the request fails
// wherever it is (connecting, waiting for the header, or reading the body).
void Transfer::armDeadline() {
  deadline_ = std::make_unique<asio::steady_timer>(client_.multi->io());
  deadline_->expires_at(startedAt_ + client_.options.requestTimeout);
  deadline_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto transfer = weak.lock();
    if (ec || !transfer || transfer->done_) return;
    transfer->abandon();
    transfer->fail(
        transfer->effectiveUrl(),
        "no complete answer within " + durationText(transfer->client_.options.requestTimeout),
        Outcome::timeout);
    transfer->complete();
  });
}

void Transfer::fail(std::string address, std::string_view cause, Outcome kind) {
  error_ = "Get " + address + ": ";
  error_->append(cause);
  failure_ = kind;
}

void Transfer::complete() {
  if (deadline_) deadline_->cancel();
  done_ = true;
  headReady_ = true;
  wake(headWaiter_);
  wake(bodyWaiter_);
}

void Transfer::await(std::optional<Waiter>& slot, Waiter waiter) {
  auto cancellation = asio::get_associated_cancellation_slot(waiter);
  if (cancellation.is_connected()) {
    // The handler may outlive this wait, and the Transfer too; then it does nothing.
    bool head = &slot == &headWaiter_;
    cancellation.assign([weak = weak_from_this(), head](asio::cancellation_type) {
      if (auto self = weak.lock()) {
        self->resume(head ? self->headWaiter_ : self->bodyWaiter_, asio::error::operation_aborted);
      }
    });
  }
  slot.emplace(std::move(waiter));
}

void Transfer::wake(std::optional<Waiter>& waiter) {
  if (!waiter) return;
  auto cancellation = asio::get_associated_cancellation_slot(*waiter);
  if (cancellation.is_connected()) cancellation.clear();
  resume(waiter, {});
}

void Transfer::resume(std::optional<Waiter>& waiter, boost::system::error_code ec) {
  if (!waiter) return;
  Waiter handler = std::move(*waiter);
  waiter.reset();
  asio::post(client_.multi->io(),
             [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

std::string Transfer::effectiveUrl() const {
  if (requests_ == 0) return url_;  // not sent yet
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  return url != nullptr && *url != '\0' ? std::string(url) : url_;
}

}  // namespace client

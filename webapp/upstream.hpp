#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cache/answer_cache.hpp"
#include "cache/lookup.hpp"
#include "console/print.hpp"
#include "http/trace.hpp"
#include "json/reader.hpp"
#include "upstream/body_sink.hpp"
#include "upstream/get.hpp"
#include "upstream/response.hpp"
#include "webapp/lookup_context.hpp"
#include "webapp/record_json.hpp"

namespace webapp {

// The upstream services, as the client's statistics tag their requests. Each lookup names the
// service it asks: both may share one base address (a mirror of both).
enum Service : std::size_t { kGbif = 0, kRestCountries = 1 };
inline constexpr std::array<std::string_view, 2> kServiceNames = {"gbif", "restcountries"};
static_assert(kServiceNames.size() == upstream::kServices);

// The service a lookup asks, and the trace of the request it asks for (null when there is none:
// no access log and no forwarding of ids).
struct Upstream {
  // Implicit, so that a service alone names an untraced request.
  Upstream(Service s, http::Trace* t = nullptr) : service(s), trace(t) {}
  Service service;
  http::Trace* trace;
};

// One upstream request of a traced request: it carries the request's id when the id goes
// upstream, and is noted in the trace when it is over, with its outcome and how long it took
// from being sent. Costs nothing without a trace.
class TracedCall {
 public:
  explicit TracedCall(Upstream upstream);
  // "X-Request-Id: <id>" when the request's id goes upstream; empty otherwise.
  std::string header() const;
  // Notes the request in the trace, as it ended.
  template <class Get>
  void done(const Get& get) {
    if (upstream_.trace != nullptr) note(get.response(), get.outcome(), {});
  }
  // Notes an answer that came through the cache, as the request it came from ended, marked
  // with how it came (none for a miss: the lookup's own request).
  void doneFromCache(const cache::Answer& answer, cache::Source source) {
    if (upstream_.trace == nullptr) return;
    note(
        answer.response ? &*answer.response : nullptr, answer.outcome,
        source == cache::Source::miss ? "" : cache::kSourceNames[static_cast<std::size_t>(source)]);
  }

 private:
  void note(const upstream::Response* response, upstream::Outcome outcome, std::string_view cache);
  Upstream upstream_;
  std::chrono::steady_clock::time_point started_{};
};

// One line for an upstream response in the log: its status line ("HTTP/1.1 200 OK",
// "HTTP/2 404"), or "<nil>" when the client handed none over. What the upstream sent has its
// control characters escaped (quote::logSafe).
std::string renderResponse(const upstream::Response* response);

// Logs a failed upstream request: "Error:we have a problem Get <address>: <cause>", with the
// control characters of the error escaped (a Location or a cause may quote the upstream).
void printFailure(const std::string& error);

// An action that does nothing, for fetchJSON callers without one.
struct NoAction {
  template <class T>
  void operator()(const T&) const {}
};

// One upstream request whose JSON answer is read into a fresh Record. The request is sent, through
// the loop's client, when the object is made; the body streams into the reader as it arrives, at
// most bodyLimit bytes of it (the loop's LookupSettings), also while its lookup still waits for
// its turn to print (PrintOrder). read() then hands the answer to the caller's actions. Made in
// a coroutine's frame and left there: the body's sink points into it.
//
// With the process's cache on (the loop's cache::LoopCache), the answer comes from it instead: a
// kept answer, or one request in flight for every lookup of the address (cache::Lookup); the
// actions are then given what the upstream's answer gave, the same response and the same body.
//
// With a trace (see Upstream) the request is noted in it, and carries the request's id when
// that goes upstream; one answered from the cache is noted as such, and sends nothing of its
// own (the request in flight, if any, is another lookup's).
template <class Record>
class JsonRequest {
 public:
  JsonRequest(LookupContext& loop, Upstream upstream, std::string address)
      : body_(loop.settings.bodyLimit, ToReader{*this}), call_(upstream) {
    if (cache::LoopCache* shared = loop.cache()) {
      shared_.emplace(*shared, std::move(address), upstream.service, body_.left());
      return;
    }
    get_.emplace(
        loop.client, std::move(address), [this](std::string_view chunk) { return body_(chunk); },
        upstream.service, call_.header());
    get_->start();
  }
  JsonRequest(const JsonRequest&) = delete;
  JsonRequest& operator=(const JsonRequest&) = delete;

  // `afterRequest` is given the response (or nullptr) once its header fields are in, whether or
  // not the request failed; a failed request is logged and yields the zero record. Any status
  // is read like 200. A request cancelled because the service's client left fails too, also
  // while its body arrives, and so does one past the client's time limit. `afterRead` is given
  // the filled record. The body is closed on every way out (the Get ends with this object).
  // The record stays here (record()): no copy of it is kept in the frames that await it.
  template <class AfterRequest = NoAction, class AfterRead = NoAction>
  boost::asio::awaitable<void> read(AfterRequest afterRequest = {}, AfterRead afterRead = {}) {
    const std::string* error = nullptr;
    std::shared_ptr<const cache::Answer> answer;  // through the cache
    if (shared_) {
      answer = co_await shared_->answer();
      call_.doneFromCache(*answer, shared_->source());
      afterRequest(answer->response ? &*answer->response : nullptr);
      if (answer->error) {
        error = &*answer->error;
      } else {
        reader_.feed(answer->body);  // already within the bound
      }
    } else {
      co_await get_->head();
      afterRequest(get_->response());
      // Failed, or cancelled or out of time while the body came.
      if ((error = get_->error()) == nullptr) {
        co_await get_->body();
        error = get_->error();
      }
      call_.done(*get_);
    }
    if (error != nullptr) {
      printFailure(*error);
      reader_.clear();
      co_return;
    }
    reader_.finish();  // the outcome is of no interest: a bad answer just leaves fields empty
    afterRead(static_cast<const Record&>(reader_.record()));
  }
  // The record read (read() has returned): the zero record after a failure.
  Record& record() { return reader_.record(); }

 private:
  // The body's pieces as they come, to the reader. Past the bound the answer is cut short, as
  // a read error.
  struct ToReader {
    JsonRequest& request;
    void operator()(std::string_view chunk) const { request.reader_.feed(chunk); }
  };

  json::RecordReader<Record> reader_;
  upstream::BoundedSink<ToReader> body_;
  TracedCall call_;
  std::optional<upstream::Get> get_;
  std::optional<cache::Lookup> shared_;
};

// Requests `address` from `upstream` through the loop's client (or cache) and reads the JSON
// answer into a fresh Record, as JsonRequest does. The caller waits for room in the log first
// (console::waitForRoom) if it should: a lookup does, before its first print. Pass an action that
// owns something (a lambda capturing by value) as a named object: g++ 12 destroys a lambda
// temporary twice when it is an argument in a co_await expression.
template <class Record, class AfterRequest = NoAction, class AfterRead = NoAction>
boost::asio::awaitable<Record> fetchJSON(LookupContext& loop, Upstream upstream,
                                         std::string address, AfterRequest afterRequest = {},
                                         AfterRead afterRead = {}) {
  JsonRequest<Record> request(loop, upstream, std::move(address));
  co_await request.read(std::move(afterRequest), std::move(afterRead));
  co_return std::move(request.record());
}

}  // namespace webapp

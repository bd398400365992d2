#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "console/access_log.hpp"
#include "http/access.hpp"
#include "http/trace.hpp"

namespace console {

// The lines of the access log: one JSON object each, ended by a line feed, its time in RFC 3339
// with milliseconds, in UTC. A request's line has no "event" member; the service's own records
// have one ("listening", "stopping", "stopped").
using WallTime = std::chrono::system_clock::time_point;

std::string requestLine(const http::AccessRecord& record);

// One upstream request made while answering a request, as the request's line shows it.
struct UpstreamCall {
  std::string_view service;  // "gbif", "restcountries"
  long status = 0;           // the answer's status; 0 when none was handed over
  // How it failed ("connect", "tls", "redirect_limit", "read", "cancelled", "other"), also when
  // the answer came but its body was cut short ("read"); empty when it did not.
  std::string_view failure;
  std::chrono::microseconds duration{0};
  // Answered by the upstream cache without a request of its own: "hit" (an answer kept from
  // before) or "shared" (another lookup's request in flight); or "stale": from an answer kept
  // past its TTL, because the request failed. The duration is the wait for it. Empty when the
  // lookup's own request was sent and its answer passed on.
  std::string_view cache;
};

// Notes an upstream call in the trace of the request it was made for, after those noted before:
// the request's line lists them in this order.
void noteUpstreamCall(http::Trace& trace, const UpstreamCall& call);

struct ListenerName {
  std::string_view name;     // "http", "metrics"
  std::string_view address;  // as configured: ":8080", "127.0.0.1:9464"
};
// A setting in effect as the listening record lists it: its value as its variable would write
// it, none when unset (null).
struct ListedSetting {
  std::string_view name;
  std::optional<std::string_view> value;
};
// `version` and `revision`: the build's (see main/build_info.hpp). The settings as
// "settings":{"PORT":"8080",...}.
std::string listeningLine(WallTime time, std::span<const ListenerName> listeners,
                          std::string_view version, std::string_view revision, long pid,
                          std::span<const ListedSetting> settings);
std::string stoppingLine(WallTime time, std::string_view signal, std::chrono::seconds grace);
// `how`: "drained" (every request answered), "grace_period_over" or "second_signal".
std::string stoppedLine(WallTime time, std::string_view how, int exitStatus);

// "2026-12-20T14:58:45.123Z"
void appendTime(std::string& out, WallTime time);

// Hands the server's access records to the log, as request lines.
class AccessLogSink final : public http::AccessSink {
 public:
  explicit AccessLogSink(AccessLog& log) : log_(log) {}
  void record(const http::AccessRecord& record) override { log_.write(requestLine(record)); }

 private:
  AccessLog& log_;
};

}  // namespace console

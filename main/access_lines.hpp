#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "console/access_log.hpp"
#include "http/access.hpp"
#include "main/build_info.hpp"
#include "main/settings.hpp"

namespace conservation {

// The lines of the access log: one JSON object each, ended by a line feed, its time in RFC 3339
// with milliseconds, in UTC. A request's line has no "event" member; the service's own records
// have one ("listening", "stopping", "stopped").
using WallTime = std::chrono::system_clock::time_point;

std::string requestLine(const http::AccessRecord& record);

struct ListenerName {
  std::string_view name;     // "http", "metrics"
  std::string_view address;  // as configured: ":8080", "127.0.0.1:9464"
};
// With the settings in effect, as "settings":{"PORT":"8080",...}, null for one unset.
std::string listeningLine(WallTime time, std::span<const ListenerName> listeners,
                          const BuildInfo& build, long pid, std::span<const SettingValue> settings);
std::string stoppingLine(WallTime time, std::string_view signal, std::chrono::seconds grace);
// `how`: "drained" (every request answered), "grace_period_over" or "second_signal".
std::string stoppedLine(WallTime time, std::string_view how, int exitStatus);

// "2026-12-20T14:58:45.123Z"
void appendTime(std::string& out, WallTime time);

// Hands the server's access records to the log, as request lines.
class AccessLogSink final : public http::AccessSink {
 public:
  explicit AccessLogSink(console::AccessLog& log) : log_(log) {}
  void record(const http::AccessRecord& record) override { log_.write(requestLine(record)); }

 private:
  console::AccessLog& log_;
};

}  // namespace conservation

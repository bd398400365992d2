/*
 * Builds the access log's lines as JSON text, appended piece by piece to one string with no tree
 * in between. Each line starts in begin(), which leaves the object open after its time; the
 * member() overloads then add to it, and the line's own function closes it with a brace and a line
 * feed. Commas are decided by looking at the last character written, so pieces must be appended
 * strictly in output order. The formatted second is cached per thread, so threads share no state
 * here and need no lock.
 */
#include "main/access_lines.hpp"

#include <charconv>
#include <ctime>

#include "json/writer.hpp"

namespace conservation {
namespace {

void appendNumber(std::string& out, std::int64_t value) {
  // The longest value, the lowest int64, takes 20 characters with its sign, so to_chars cannot run
  // out of room and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void appendText(std::string& out, std::string_view text) {
  json::appendJsonString(out, text, json::Escape::noHtml);
}

// `"name":` after what is there ('{' or a member), with its comma.
void appendKey(std::string& out, std::string_view name) {
  // Needs a non-empty out. A finished value ends in a quote, digit, bracket, closing brace or
  // null, so a last '{' means the object has no member yet. The name is written unescaped and must
  // hold nothing JSON would escape.
  if (out.back() != '{') out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void member(std::string& out, std::string_view name, std::string_view text) {
  appendKey(out, name);
  appendText(out, text);
}

void member(std::string& out, std::string_view name, std::int64_t value) {
  appendKey(out, name);
  appendNumber(out, value);
}

std::string begin(WallTime time, std::size_t expected = 256) {
  std::string line;
  line.reserve(expected);
  line = "{\"time\":\"";
  appendTime(line, time);
  line += '"';
  return line;
}

// Other versions give an empty string, so the member is still present in the line.
std::string_view protocol(int version) {
  if (version == 10) return "HTTP/1.0";
  if (version == 11) return "HTTP/1.1";
  return "";
}

// The date and time of day of the last second formatted on this thread: each event loop
// formats its lines' seconds once a second, as the Date field's.
struct SecondCache {
  std::time_t second = -1;
  char text[32] = {};
  std::size_t size = 0;
};
thread_local SecondCache lastSecond;

}  // namespace

void appendTime(std::string& out, WallTime time) {
  const auto since = time.time_since_epoch();
  // floor rounds down for times before 1970 too, which keeps the remainder within 0 to 999 ms:
  // -1.25 s becomes second -2 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds);
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  if (whole != lastSecond.second) {
    std::tm utc{};
    gmtime_r(&whole, &utc);
    lastSecond.size =
        std::strftime(lastSecond.text, sizeof lastSecond.text, "%Y-%m-%dT%H:%M:%S", &utc);
    lastSecond.second = whole;
  }
  out.append(lastSecond.text, lastSecond.size);
  out += '.';
  const auto ms = millis.count();
  // Three digits with leading zeros: 7 ms gives 007.
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += 'Z';
}

std::string requestLine(const http::AccessRecord& r) {
  // A size estimate to spare reallocations; a longer line still grows as needed.
  std::string line = begin(r.time, 320 + r.target.size() + 96 * r.trace.upstream.size());
  member(line, "remote_addr", r.remoteAddress);
  member(line, "remote_port", r.remotePort);
  member(line, "method", r.method);
  member(line, "target", r.target);
  member(line, "protocol", protocol(r.version));
  member(line, "status", r.status);
  member(line, "body_bytes", static_cast<std::int64_t>(r.bodyBytes));
  member(line, "duration_us", r.duration.count());
  member(line, "request_id", r.trace.id);
  appendKey(line, "upstream");
  line += '[';
  for (const http::UpstreamCall& call : r.trace.upstream) {
    // Each entry ends in '}', so '[' is last only before the first one.
    if (line.back() != '[') line += ',';
    line += '{';
    member(line, "service", call.service);
    // A zero status and an empty failure or cache leave their members out, while service and
    // duration are written for each call.
    if (call.status != 0) member(line, "status", call.status);
    if (!call.failure.empty()) member(line, "failure", call.failure);
    member(line, "duration_us", call.duration.count());
    if (!call.cache.empty()) member(line, "cache", call.cache);
    line += '}';
  }
  // Closes the upstream list, then the object opened by begin().
  line += "]}\n";
  return line;
}

std::string listeningLine(WallTime time, std::span<const ListenerName> listeners,
                          const BuildInfo& build, long pid,
                          std::span<const SettingValue> settings) {
  std::string line = begin(time, 1024);
  member(line, "event", "listening");
  appendKey(line, "listeners");
  line += '[';
  for (const ListenerName& listener : listeners) {
    if (line.back() != '[') line += ',';
    line += '{';
    member(line, "name", listener.name);
    member(line, "address", listener.address);
    line += '}';
  }
  line += ']';
  member(line, "version", build.version);
  member(line, "revision", build.revision);
  member(line, "pid", pid);
  appendKey(line, "settings");
  line += '{';
  for (const SettingValue& setting : settings) {
    // Unset gives null, which stays distinct from a setting that is set but empty, written as "".
    if (setting.value) {
      member(line, setting.name, *setting.value);
    } else {
      appendKey(line, setting.name);
      line += "null";
    }
  }
  // The first brace closes settings, the second the line's object.
  line += "}}\n";
  return line;
}

std::string stoppingLine(WallTime time, std::string_view signal, std::chrono::seconds grace) {
  std::string line = begin(time);
  member(line, "event", "stopping");
  member(line, "signal", signal);
  member(line, "grace_seconds", grace.count());
  line += "}\n";
  return line;
}

std::string stoppedLine(WallTime time, std::string_view how, int exitStatus) {
  std::string line = begin(time);
  member(line, "event", "stopped");
  member(line, "how", how);
  member(line, "exit_status", exitStatus);
  line += "}\n";
  return line;
}

}  // namespace conservation

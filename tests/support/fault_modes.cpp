#include "tests/support/fault_modes.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace mock {
namespace {

constexpr std::string_view kPrefix = "fault-";

long number(const FaultRequest& fault, std::size_t index, long fallback) {
  if (index >= fault.args.size()) return fallback;
  const std::string& text = fault.args[index];
  long value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The ordinary value for the slot a fault took: named by its query parameter, or by the path
// segment before it.
std::string_view ordinaryValue(std::string_view slot) {
  if (slot == "limit") return "20";
  if (slot == "species") return "5231190";
  return "NO";
}

struct FaultMode {
  std::string_view name;
  void (*apply)(const FaultRequest& fault, Answer& answer);
};

// Every fault the mock can play, by the <mode> of "fault-<mode>[-<arg>...]".
constexpr FaultMode kFaultModes[] = {
    // The normal answer.
    {"none", [](const FaultRequest&, Answer&) {}},
    // status-<code>: the normal answer with that status.
    {"status",
     [](const FaultRequest& fault, Answer& answer) {
       answer.status = static_cast<unsigned>(number(fault, 0, 200));
     }},
    // Status 500 with an HTML page, as a failing web server sends it.
    {"500",
     [](const FaultRequest&, Answer& answer) {
       answer.status = 500;
       answer.contentType = "text/html; charset=utf-8";
       answer.body =
           "<html><head><title>500 Internal Server Error</title></head>"
           "<body><h1>Internal Server Error</h1></body></html>\n";
     }},
    // The connection is reset before the status line.
    {"reset", [](const FaultRequest&, Answer& answer) { answer.delivery = Delivery::kReset; }},
    // Content-Length announces the whole body; half of it is sent, then the connection closes.
    {"truncate",
     [](const FaultRequest&, Answer& answer) { answer.delivery = Delivery::kTruncate; }},
    // Status 200 with no body at all.
    {"empty", [](const FaultRequest&, Answer& answer) { answer.body.clear(); }},
    // The normal answer, gzip-encoded whatever the request accepts; gzip-corrupt with bits
    // flipped in the compressed data, gzip-cut with only the first half of it (and a length
    // to match), gzip-x labelled x-gzip, gzip-unlabelled with no Content-Encoding at all,
    // gzip-lower with its field names in lower case. gzip-tail sends the stream chunked and
    // then, in further chunks, bytes that never end; gzip-tail-joined starts those bytes in the
    // stream's own chunk.
    {"gzip",
     [](const FaultRequest& fault, Answer& answer) {
       answer.gzip = true;
       const std::string variant = fault.args.empty() ? "" : fault.args[0];
       if (variant == "corrupt") answer.damage = Answer::GzipDamage::corrupt;
       if (variant == "cut") answer.damage = Answer::GzipDamage::cut;
       if (variant == "x") answer.encodingLabel = "x-gzip";
       if (variant == "unlabelled") answer.encodingLabel.clear();
       if (variant == "lower") answer.lowerCaseNames = true;
       if (variant == "tail") {
         const bool joined = fault.args.size() > 1 && fault.args[1] == "joined";
         answer.delivery = joined ? Delivery::kEndlessTailJoined : Delivery::kEndlessTail;
       }
     }},
    // The normal answer labelled with an encoding the client did not ask for (it is not).
    {"br", [](const FaultRequest&,
              Answer& answer) { answer.fields.emplace_back("Content-Encoding", "br"); }},
    // redirect-<n>[-<status>][-lower]: a redirect, 302 unless <status> says otherwise, whose
    // Location (relative) asks for redirect-<n-1> with the same further words; redirect-1
    // leads to the normal target. So redirect-9 is answered after nine redirects, and
    // redirect-10 answers the tenth request with one more redirect. With "lower", the field
    // names are in lower case.
    {"redirect",
     [](const FaultRequest& fault, Answer& answer) {
       long left = number(fault, 0, 1);
       if (left <= 0) return;
       std::string further;
       for (std::size_t i = 1; i < fault.args.size(); ++i) further += "-" + fault.args[i];
       answer = Answer{};
       answer.status = static_cast<unsigned>(number(fault, 1, 302));
       answer.lowerCaseNames = further.ends_with("-lower");
       answer.contentType = "text/html; charset=utf-8";
       std::string location = left == 1 ? fault.normalTarget
                                        : fault.before + "fault-redirect-" +
                                              std::to_string(left - 1) + further + fault.after;
       answer.body = "<a href=\"" + location + "\">Found</a>.\n";
       answer.fields.emplace_back("Location", std::move(location));
     }},
    // badlocation: a redirect whose Location holds control characters (CR, ESC, DEL), which
    // no address may hold.
    {"badlocation",
     [](const FaultRequest&, Answer& answer) {
       answer = Answer{};
       answer.status = 302;
       answer.contentType = "text/plain";
       answer.fields.emplace_back("Location", "/x\ry\x1b[2J\x7f");
     }},
    // controls: the normal answer with control characters in the texts the service logs: the
    // reason phrase (ESC, DEL) and a country's name (LF, ESC and NEL, as JSON escapes).
    {"controls",
     [](const FaultRequest&, Answer& answer) {
       answer.reason = "OK\x1b[2J\x7f";
       const std::string name = "\"Norway\"";
       if (std::size_t at = answer.body.find(name); at != std::string::npos) {
         answer.body.replace(at, name.size(), R"("Nor\nway\u001b[2J\u0085")");
       }
     }},
    // nolocation-<code>: a redirect status (default 301) with no Location field.
    {"nolocation",
     [](const FaultRequest& fault, Answer& answer) {
       answer = Answer{};
       answer.status = static_cast<unsigned>(number(fault, 0, 301));
       answer.contentType = "text/plain";
     }},
    // The request is read and never answered.
    {"hang", [](const FaultRequest&, Answer& answer) { answer.delivery = Delivery::kHang; }},
    // slow-<pieces>-<ms>: the header, then the body in pieces (default 5) with pauses (20 ms).
    {"slow",
     [](const FaultRequest& fault, Answer& answer) {
       answer.delivery = Delivery::kSlow;
       answer.slowPieces = static_cast<int>(number(fault, 0, 5));
       answer.slowPause = std::chrono::milliseconds(number(fault, 1, 20));
     }},
    // flood-<n>: an occurrence answer of n empty results, gzip-encoded: a few bytes on the wire
    // for each, tens of megabytes decoded for millions.
    {"flood",
     [](const FaultRequest& fault, Answer& answer) {
       const long n = number(fault, 0, 1000);
       answer = Answer{};
       answer.body = "{\"count\":" + std::to_string(n) + ",\"results\":[";
       answer.body.reserve(answer.body.size() + 3 * static_cast<std::size_t>(n) + 2);
       for (long i = 0; i < n; ++i) answer.body += i == 0 ? "{}" : ",{}";
       answer.body += "]}";
       answer.gzip = true;
     }},
    // cache-<directive>: the normal answer with a Cache-Control field of that directive, its
    // words joined by '-' and a last word of digits by '=': cache-no-store is "no-store",
    // cache-max-age-60 "max-age=60".
    {"cache",
     [](const FaultRequest& fault, Answer& answer) {
       std::string directive;
       for (std::size_t i = 0; i < fault.args.size(); ++i) {
         const std::string& word = fault.args[i];
         const bool digits = word.find_first_not_of("0123456789") == std::string::npos;
         if (i > 0) directive += i + 1 == fault.args.size() && digits ? '=' : '-';
         directive += word;
       }
       answer.fields.emplace_back("Cache-Control", directive);
     }},
    // interim-<status>[-<status>...]: the normal answer after interim answers of those
    // statuses (default 100), each with a field of its own: interim-100-103 sends
    // 100 Continue, then 103 Early Hints, then the answer.
    {"interim",
     [](const FaultRequest& fault, Answer& answer) {
       for (std::size_t i = 0; i < std::max<std::size_t>(fault.args.size(), 1); ++i) {
         answer.interim.push_back(static_cast<unsigned>(number(fault, i, 100)));
       }
     }},
    // delay-<ms>: the normal answer after a pause.
    {"delay",
     [](const FaultRequest& fault, Answer& answer) {
       answer.delay = std::chrono::milliseconds(number(fault, 0, 100));
     }},
};

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    std::size_t end = text.find(separator);
    parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::optional<FaultRequest> findFault(std::string_view target) {
  std::size_t query = target.find('?');
  bool inQuery = false;
  std::size_t at = 0;
  // A value starts after a '/' in the path, or after a '=' in the query.
  for (;; at += kPrefix.size()) {
    at = target.find(kPrefix, at);
    if (at == std::string_view::npos) return std::nullopt;
    inQuery = query != std::string_view::npos && at > query;
    char previous = at == 0 ? '\0' : target[at - 1];
    if (inQuery ? previous == '=' : previous == '/') break;
  }
  std::size_t end = inQuery ? target.find('&', at) : target.find_first_of("/?", at);
  if (end == std::string_view::npos) end = target.size();

  std::string_view head = target.substr(0, at - 1);
  std::size_t slotStart = inQuery ? head.find_last_of("?&") : head.rfind('/');
  std::string_view slot = head.substr(slotStart == std::string_view::npos ? 0 : slotStart + 1);

  std::vector<std::string> words =
      split(target.substr(at + kPrefix.size(), end - at - kPrefix.size()), '-');
  FaultRequest fault;
  fault.mode = words.front();
  fault.args.assign(words.begin() + 1, words.end());
  fault.before = target.substr(0, at);
  fault.after = target.substr(end);
  fault.normalTarget = fault.before + std::string(ordinaryValue(slot)) + fault.after;
  return fault;
}

void takeTurn(FaultRequest& fault, bool answeredBefore) {
  std::vector<std::string> words{fault.mode};
  words.insert(words.end(), fault.args.begin(), fault.args.end());
  const auto then = std::find(words.begin(), words.end(), "then");
  if (then == words.end()) return;
  std::vector<std::string> turn = answeredBefore ? std::vector<std::string>(then + 1, words.end())
                                                 : std::vector<std::string>(words.begin(), then);
  if (turn.empty()) turn.emplace_back("none");
  fault.mode = turn.front();
  fault.args.assign(turn.begin() + 1, turn.end());
}

bool applyFault(const FaultRequest& fault, Answer& answer) {
  for (const FaultMode& mode : kFaultModes) {
    if (mode.name == fault.mode) {
      mode.apply(fault, answer);
      return true;
    }
  }
  return false;
}

}  // namespace mock

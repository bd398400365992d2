/*
 * Renders metrics as text by appending to one growing string, so output order is call order and
 * family has to be called before the samples it describes. Each sample line starts with name,
 * which writes the metric and its labels, and ends with a space, the value and a newline. Help
 * text and label values are escaped; metric and label names go in as given.
 */
#include "metrics/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace metrics {
namespace {

// A double quote would end a label value, so it is escaped there, but it stays bare in help text,
// which runs to the end of its line.
void appendEscaped(std::string& out, std::string_view value, bool inHelp) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && !inHelp) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendDouble(std::string& out, double value) {
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest round-trip form of a double takes at most 24 characters, so this buffer is large
  // enough.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

}  // namespace

void Page::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendEscaped(text_, help, true);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Page::name(std::string_view metric, Labels labels, std::string_view extraName,
                std::string_view extraValue) {
  text_ += metric;
  if (labels.size() == 0 && extraName.empty()) return;
  text_ += '{';
  bool first = true;
  auto label = [&](std::string_view n, std::string_view v) {
    if (!first) text_ += ',';
    first = false;
    text_ += n;
    text_ += "=\"";
    appendEscaped(text_, v, false);
    text_ += '"';
  };
  for (const auto& [n, v] : labels) label(n, v);
  if (!extraName.empty()) label(extraName, extraValue);
  text_ += '}';
}

void Page::sample(std::string_view metric, Labels labels, double value) {
  name(metric, labels);
  text_ += ' ';
  appendDouble(text_, value);
  text_ += '\n';
}

void Page::sample(std::string_view metric, Labels labels, std::uint64_t value) {
  name(metric, labels);
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void Page::histogram(std::string_view metric, Labels labels,
                     const std::array<std::uint64_t, Histogram::kBuckets>& buckets,
                     std::uint64_t sumNanoseconds) {
  const std::string bucket = std::string(metric) + "_bucket";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    // The format wants running totals: bucket counts of 2, 0 and 3 are written as 2, 2 and 5.
    cumulative += buckets[i];
    std::string le = "+Inf";
    if (i < kDurationBounds.size()) {
      char buffer[32];
      // Fixed notation keeps small bounds out of exponent form: 0.0005 is written as "0.0005", not
      // "5e-04".
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, kDurationBounds[i],
                                     std::chars_format::fixed);
      le.assign(buffer, end);
    }
    name(bucket, labels, "le", le);
    text_ += ' ';
    text_ += std::to_string(cumulative);
    text_ += '\n';
  }
  sample(std::string(metric) + "_sum", labels, static_cast<double>(sumNanoseconds) / 1e9);
  // After the loop the running total equals the +Inf bucket, so _count always agrees with it.
  sample(std::string(metric) + "_count", labels, cumulative);
}

}  // namespace metrics

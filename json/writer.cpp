#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "json/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

enum ByteClass : std::uint8_t { kPlain, kEscape, kMultiByte };

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      classes[c] = kEscape;
    } else if (c >= 0x80) {
      classes[c] = kMultiByte;
    }
  }
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

void appendInt(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendMember(std::string& out, std::string_view keyAndColon, std::string_view text) {
  out += keyAndColon;
  appendJsonString(out, text);
}

void appendMember(std::string& out, std::string_view keyAndColon, std::int64_t value) {
  out += keyAndColon;
  appendInt(out, value);
}

void appendResult(std::string& out, std::string_view species, std::int64_t speciesKey) {
  appendMember(out, "{\"species\":", species);
  appendMember(out, ",\"speciesKey\":", speciesKey);
  out += '}';
}

// End of the run of bytes from p on that are written as they are.
const unsigned char* plainRunEnd(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v);  // below 0x20
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, zero));               // 0x80 and above
    for (const char c : {'"', '\\', '<', '>', '&'}) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    }
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kByteClasses[*p] == kPlain) ++p;
  return p;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, Escape html) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out += '"';
  while (p < end) {
    const unsigned char* run = p;
    p = plainRunEnd(p, end);
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    if (kByteClasses[*p] == kEscape) {
      const unsigned char c = *p++;
      if (html == Escape::noHtml && (c == '<' || c == '>' || c == '&')) {
        out += static_cast<char>(c);
      } else {
        appendEscape(out, c);
      }
      continue;
    }
    const std::size_t n = utf8::sequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // Line and paragraph separators end a JavaScript string literal: escape them.
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

void writeJson(std::string& out, const webapp::CntrInfo& r) {
  appendMember(out, "{\"flag\":", r.Flag);
  appendMember(out, ",\"name\":", r.Name);
  appendMember(out, ",\"alpha2Code\":", r.CountryCode);
  out += "}\n";
}

void writeJson(std::string& out, const webapp::CollectionFromReq& r) {
  DocumentCursor cursor;
  while (!writeJsonPart(out, r, cursor, std::string::npos)) {
  }
}

bool writeJsonPart(std::string& out, const webapp::CollectionFromReq& r, DocumentCursor& cursor,
                   std::size_t until) {
  if (cursor.done) return true;
  if (!cursor.started) {
    cursor.started = true;
    appendMember(out, "{\"count\":", r.Count);
    out += ",\"results\":";
    out += r.Collection ? "[" : "null";
  }
  if (r.Collection) {
    const webapp::ResultList& entries = *r.Collection;
    for (; cursor.next < entries.size(); ++cursor.next) {
      if (out.size() >= until) return false;
      if (cursor.next != 0) out += ',';
      appendResult(out, entries.species(cursor.next), entries.speciesKey(cursor.next));
    }
    out += ']';
  }
  out += "}\n";
  cursor.done = true;
  return true;
}

void writeJson(std::string& out, const webapp::SpeciesKeyBody& r) {
  appendMember(out, "{\"specieskey\":", r.Key);
  appendMember(out, ",\"kingdom\":", r.Kingdom);
  appendMember(out, ",\"phylum\":", r.Phylum);
  appendMember(out, ",\"order\":", r.Order);
  appendMember(out, ",\"family\":", r.Family);
  appendMember(out, ",\"genus\":", r.Genus);
  appendMember(out, ",\"scientificName\":", r.ScientificName);
  appendMember(out, ",\"canonicalName\":", r.CanonicalName);
  out += "}\n";
}

void writeJson(std::string& out, const webapp::SpeciesYear& r) {
  appendMember(out, "{\"bracketYear\":", r.Year);
  out += "}\n";
}

void writeJson(std::string& out, const webapp::Diagnostics& r) {
  appendMember(out, "{\"Gbif\":", r.Gbif);
  appendMember(out, ",\"Restcountries\":", r.Restcountries);
  appendMember(out, ",\"Version\":", r.Version);
  appendMember(out, ",\"Uptime\":", static_cast<std::int64_t>(r.Uptime.count()));
  out += "}\n";
}

}  // namespace json

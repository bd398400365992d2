#pragma once
// JSON forms of the records as the service writes them: one compact object per document,
// members in declaration order, every field present, then a line feed.

#include <string>
#include <string_view>

#include "webapp/records.hpp"

namespace json {

void writeJson(std::string& out, const webapp::CntrInfo& record);
void writeJson(std::string& out, const webapp::CollectionFromReq& record);
void writeJson(std::string& out, const webapp::SpeciesKeyBody& record);
void writeJson(std::string& out, const webapp::SpeciesYear& record);
void writeJson(std::string& out, const webapp::Diagnostics& record);

// Writes a collection's document in parts, for answers too long to hold whole: each call
// appends entries until `out` holds at least `until` bytes, and returns true once the document
// is complete. Start with a fresh cursor.
struct DocumentCursor {
  std::size_t next = 0;
  bool started = false;
  bool done = false;
};
bool writeJsonPart(std::string& out, const webapp::CollectionFromReq& record,
                   DocumentCursor& cursor, std::size_t until);

// Appends text as a JSON string: quotes and backslashes escaped, control bytes, <, > and &
// as \u escapes, U+2028 and U+2029 escaped, and each byte that does not begin a well-formed
// UTF-8 sequence as \ufffd. With Escape::noHtml, <, > and & stay as they are (for log lines,
// which no page embeds, and where a query's & should read as one).
enum class Escape { html, noHtml };
void appendJsonString(std::string& out, std::string_view text, Escape html = Escape::html);

}  // namespace json

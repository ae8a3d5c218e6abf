/*
 * Turns the text of a request table into records ready to be put to the engine, translating type
 * names into content type bits on the way. Lines it cannot use are dropped without any report.
 */
#include "request_table.h"

#include "filter/content_types.h"
#include "filter/url_helpers.h"
#include "platform/text.h"

namespace veloxa {

uint32_t ContentTypeOfRequestType(const std::string& type) {
  if (type == "script") return CONTENT_TYPE_SCRIPT;
  if (type == "image") return CONTENT_TYPE_IMAGE;
  if (type == "stylesheet") return CONTENT_TYPE_STYLESHEET;
  if (type == "object") return CONTENT_TYPE_OBJECT;
  if (type == "subdocument") return CONTENT_TYPE_SUBDOCUMENT;
  if (type == "document") return CONTENT_TYPE_DOCUMENT;
  if (type == "xmlhttprequest") return CONTENT_TYPE_XMLHTTPREQUEST;
  return CONTENT_TYPE_OTHER;
}

std::vector<TableRequest> ParseRequestTable(const std::string& text) {
  std::vector<TableRequest> requests;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> columns;
    size_t from = 0;
    // A tab at the end of a line opens one more, empty column, so a line can reach three columns
    // with an empty type, which becomes CONTENT_TYPE_OTHER.
    for (;;) {
      const size_t tab = line.find('\t', from);
      columns.push_back(
          line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // The header is recognised only while no request has been taken; a later line with "url" in
    // front is a request.
    if (columns.size() < 3 || (requests.empty() && columns[0] == "url")) continue;
    requests.push_back({platform::Utf8ToWide(columns[0]),
                        GetDomain(platform::Utf8ToWide(columns[1])),
                        ContentTypeOfRequestType(columns[2])});
  }
  return requests;
}

}  // namespace veloxa

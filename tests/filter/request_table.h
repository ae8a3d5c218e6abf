// The request table the engine is measured and pinned against: one request
// per line, tab-separated "url", "page_url", "type", "source", with an
// optional header line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veloxa {

struct TableRequest {
  std::wstring url;
  std::wstring page_domain;  // GetDomain(page_url)
  uint32_t content_type;     // from the type column
};

// The content type bits of a browser's request type name: script 2, image 4,
// stylesheet 8, object 16, subdocument 32, document 64, xmlhttprequest 2048,
// anything else 1.
uint32_t ContentTypeOfRequestType(const std::string& type);

// Parses the table's text (UTF-8). Lines with fewer than three columns and a
// header line ("url" in the first column) are skipped.
std::vector<TableRequest> ParseRequestTable(const std::string& text);

}  // namespace veloxa

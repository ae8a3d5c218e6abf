// Request content types: the bit set that filters ("$image,script") and
// requests carry.
#pragma once

#include <cstdint>

namespace veloxa {

constexpr uint32_t CONTENT_TYPE_OTHER = 1;
constexpr uint32_t CONTENT_TYPE_SCRIPT = 2;
constexpr uint32_t CONTENT_TYPE_IMAGE = 4;
constexpr uint32_t CONTENT_TYPE_STYLESHEET = 8;
constexpr uint32_t CONTENT_TYPE_OBJECT = 16;
constexpr uint32_t CONTENT_TYPE_SUBDOCUMENT = 32;
constexpr uint32_t CONTENT_TYPE_DOCUMENT = 64;
constexpr uint32_t CONTENT_TYPE_BACKGROUND = 256;
constexpr uint32_t CONTENT_TYPE_XMLHTTPREQUEST = 2048;
constexpr uint32_t CONTENT_TYPE_OBJECT_SUBREQUEST = 4096;
// As a filter's mask: no restriction. As a request's type: not determined.
constexpr uint32_t CONTENT_TYPE_ANY = 65535;
// A new window opened by a page ("$popup"). Outside CONTENT_TYPE_ANY: only
// filters that name it apply to popups.
constexpr uint32_t CONTENT_TYPE_POPUP = 1u << 16;

}  // namespace veloxa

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
// The types below lie outside CONTENT_TYPE_ANY: only filters that name them
// apply to them, and a negated type ("~script") does not reach them.
//
// A new window opened by a page ("$popup"): asked with the popup's address
// and the opener's page.
constexpr uint32_t CONTENT_TYPE_POPUP = 1u << 16;
// A page's element hiding ("@@...$elemhide": none on the page) and its
// generic element hiding ("@@...$generichide": only filters bound to domains
// apply there); asked with the page's own address (CPluginFilter::GetPageHiding).
constexpr uint32_t CONTENT_TYPE_ELEMHIDE = 1u << 17;
constexpr uint32_t CONTENT_TYPE_GENERICHIDE = 1u << 18;

}  // namespace veloxa

// Escaping and canonicalising addresses as the shell's URL functions do.
//
// Windows: shlwapi's UrlEscapeW and UrlCanonicalizeW. POSIX: our own, written
// from their documented behaviour and held to Windows' results by one table
// of cases that runs on both builds. Only the flags the module uses are
// supported here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veloxa::platform {

// URL_ESCAPE_SEGMENT_ONLY: the text is one segment of an address (a query
// value), so "/", "?" and "#" are escaped too.
constexpr uint32_t kUrlEscapeSegmentOnly = 0x00002000;
// URL_ESCAPE_UNSAFE: canonicalising also escapes the unsafe characters.
constexpr uint32_t kUrlEscapeUnsafe = 0x20000000;

// HRESULTs of the two functions.
constexpr uint32_t kUrlOk = 0;                        // S_OK
constexpr uint32_t kUrlBufferTooSmall = 0x80004003;   // E_POINTER
constexpr uint32_t kUrlInvalidArgument = 0x80070057;  // E_INVALIDARG

// UrlEscapeW(`url`, buffer of `capacity` characters, `flags`) with flags
// kUrlEscapeSegmentOnly: space, control characters, the characters 0x7F to
// 0xFF and  " # & / < > ? [ \ ] ^ ` { | }  become "%XX" (upper-case hex of
// the character's code); "%" and characters above 0xFF stay as they are.
// Returns kUrlOk, or kUrlBufferTooSmall when the result and its terminating
// zero need more than `capacity` characters (`*escaped` is then empty).
uint32_t UrlEscape(const std::wstring& url, uint32_t flags, size_t capacity, std::wstring* escaped);

// UrlCanonicalizeW(`url`, buffer of `capacity` characters, `flags`) for a
// path with an optional query, as the module sends it, with flags
// kUrlEscapeUnsafe: "." and ".." segments inside the path are resolved, and
// the path's unsafe characters are escaped (space, control characters, 0x7F
// to 0xFF and  " < > \ ^ ` { | } ); the query (from "?") and the fragment
// (from "#") are kept as they are. Returns kUrlOk or kUrlBufferTooSmall as
// UrlEscape. (Wine's shell also drops tab characters and resolves "." and
// ".." after a "/" inside a query; the module never passes such text, and
// the POSIX build does neither.)
uint32_t UrlCanonicalize(const std::wstring& url, uint32_t flags, size_t capacity,
                         std::wstring* canonical);

}  // namespace veloxa::platform

// What the stand-in browser tells about a page it showed: every request the
// page made (whether it left the browser), every element a helper object
// hid, and every new window its links ask for (whether a helper object
// refused it); and the "site" run that shows a folder of pages as if it were the web,
// for the demonstration beside the command-line tool's `veloxa page`.
//
// A site run serves the folder from a loopback HTTP server (127.0.0.1 only)
// that is the proxy of a browser process of its own, so every "http" address
// of the page, whatever its host, is a real request through urlmon and the
// add-on's passthrough, and the server's log tells which requests left the
// browser. A request the page made that never reached the server was
// refused inside the browser: blocked. https requests reach the proxy as
// CONNECT (the add-on does not examine them unless asked to) and are refused
// there.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "standin/document.h"

namespace veloxa::standin {

// An element hidden by a script (display set to "none" through its style).
struct HiddenElement {
  std::wstring document;  // address of the document that holds it
  std::wstring tag;       // lower case
  std::wstring id;
  std::wstring class_name;
  std::wstring source;  // its "src" attribute as written
};

// The hidden elements of `document` and of the documents of its frames, in
// document order (a frame's elements after the frame element).
std::vector<HiddenElement> CollectHiddenElements(HtmlDocument* document);

// `<tag id="..." class="..." src="...">` (only the attributes present).
std::wstring DescribeElement(const HiddenElement& element);

// Saves what the screen shows of `window` as a PNG file. True iff saved.
bool SaveWindowImage(HWND window, const std::wstring& path);

struct SiteOptions {
  std::wstring folder;       // served as every host's root
  std::wstring address;      // the page to show, e.g. http://veloxa.test/page.html
  std::wstring ready_probe;  // an address the filters block; loaded until refused
  std::wstring summary;      // a file for the comparable summary; empty: none
  std::wstring screenshot;   // a PNG of the browser window; empty: none
};

// The site run (see the file comment): prints the report and writes the
// summary, lines "blocked<TAB>URL", "allowed<TAB>URL",
// "hidden<TAB>DOCUMENT<TAB>TAG<TAB>ID<TAB>CLASS<TAB>SRC" and, for the page's
// new-window links (clicked once the page is shown), "popup<TAB>blocked<TAB>URL"
// (refused before it opened) and "popup<TAB>allowed<TAB>URL". Answers the exit
// code: 0, 1 when the browser failed.
int RunSite(const SiteOptions& options);

// The browser process of a site run: shows `options.address` in a tab (after
// waiting for the add-on to refuse the ready probe), clicks its new-window
// links and writes what the page loaded and hid and which windows opened to
// `report`. Answers the exit code.
int RunSiteBrowser(const SiteOptions& options, const std::wstring& report);

}  // namespace veloxa::standin

// The browser's part, played for one tab: the helper object that owns the tab
// (TabHost), registered for the calling thread so that the request verdict
// finds it, and a view of a page's DOM that records what the traverser hides.
//
// The tab of a run works with the run's services (ToolServices), whose filter
// manager's engine the command filled from the lists it was given. So that
// those lists stay the only filters, the tab starts with the change counters
// the data folder holds now: its thread finds nothing changed and reloads
// nothing from the data folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "browser/dom.h"
#include "browser/plugin_tab.h"
#include "tool_services.h"

namespace veloxa::tool {

class SimulatedTab : public TabHost {
 public:
  // Creates the tab over `tool` (which must outlive this object) and
  // registers it in the run's thread registry for the calling thread, which
  // plays the tab's browser thread from then on.
  explicit SimulatedTab(ToolServices& tool);
  // Unregisters and destroys the tab (on the same thread).
  ~SimulatedTab() override;
  SimulatedTab(const SimulatedTab&) = delete;
  SimulatedTab& operator=(const SimulatedTab&) = delete;

  CPluginTab& tab() { return *tab_; }
  // The filter manager the tab works with.
  CPluginFilterManager& manager() { return tool_.manager(); }
  void InvalidateStatusBar() override { ++repaints_; }
  int repaints() const { return repaints_; }

 private:
  ToolServices& tool_;
  TabVersions versions_;
  std::atomic<int> repaints_{0};
  std::unique_ptr<CPluginTab> tab_;
};

// An element the traverser hid, as it was when hidden.
struct HiddenElement {
  std::wstring document_url;  // the document (page or frame) it belongs to
  std::wstring tag;           // lower case
  std::wstring id;
  std::wstring class_name;
  std::wstring source;      // "src" attribute of an img or iframe, else empty
  std::wstring inner_html;  // of an object, for its parameter values
  std::wstring filter;      // filled in by the report
  std::wstring reason;      // likewise
};

// Called with each element the traverser hides, while it is being hidden; the
// element may be asked further questions (for the report's explanation).
using HideObserver = std::function<void(DomHtmlElement& element, HiddenElement&& hidden)>;

// A DomBrowser over `inner` that tells `observer` about every element hidden
// through it, in its document and in the documents of its frames. Each
// element is told once (by the traverser's "vlx" index per document).
std::unique_ptr<DomBrowser> MakeRecordingBrowser(DomBrowser& inner, HideObserver observer);

}  // namespace veloxa::tool

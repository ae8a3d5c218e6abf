// The walk of a document's element tree, with the per-element cache that makes
// repeated walks of a changing page cheap.
//
// Every element walked gets an expando attribute "vlx" holding an index into
// the cache; its record remembers the element's descendant count at the last
// walk and whether the element was hidden. A re-walk of the same page skips
// every subtree whose descendant count did not change and never asks about a
// hidden element again. A new page carries no expando on its body, which is
// how the walk of a main document knows to start with an empty cache.
//
// What happens to each element is left to the virtual operations (BeginWalk,
// OnElement, OnIFrame, IsEnabled), which CPluginDomTraverser fills in with the
// filter engine's questions. OnElement sees the element as a PageNode: its
// place in the page as far as the walk knows it (the path down from the
// document element and the children lists on it), so that a selector may
// look at ancestors, siblings and children without a search of the document.
// The base is a template over the cache record so that a derived walker can
// keep more per element.
//
// The descendant count decides what is looked at again, and it only sees the
// element's own subtree. A selector that looks elsewhere ("a + .ad",
// ":nth-child(2)", ".page .ad", ":has-text()") can change its answer while the
// count stays: an element inserted before an unchanged sibling makes the
// parent's count change, so the parent is visited again, but the sibling's
// own count did not, and it is neither asked again nor walked. A change of an
// ancestor's attributes or of an element's text goes unseen in the same way.
// That keeps a re-walk as cheap as the changed subtrees; such an element is
// judged by what the page looked like when its subtree last changed.
//
// Threads: the walk and ClearCache run on the tab's browser thread. The lock
// guards the cache and the flags all the same; it is held while an element's
// expando is read or written and never during any other browser call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "browser/dom.h"
#include "browser/page_node.h"
#include "filter/request_context.h"
#include "filter/url_helpers.h"
#include "platform/text.h"

namespace veloxa {

class CPluginTabBase;

// What the walk remembers of one element.
struct CPluginDomTraverserCache {
  // Descendants of the element at the last walk.
  int32_t element_count = 0;
  // The element was hidden (or found worth hiding) by the traverser.
  bool is_hidden = false;
};

// The expando attribute that holds an element's cache index.
constexpr wchar_t kTraverserExpando[] = L"vlx";
// Records of a new cache; the cache doubles when full.
constexpr int32_t kTraverserInitialCapacity = 5000;

// The absolute address of an iframe's "src" value on a page of `page_domain`:
// "//host/x" gets "http:" in front; a value beginning with "http" or "res://"
// is kept; anything else is taken as a path on the page's host,
// "http://" + page domain + value, with a "/" between the two when the value
// does not begin with one.
std::wstring CompleteFrameSource(const std::wstring& source, const std::wstring& page_domain);

template <typename CacheRecord>
class CPluginDomTraverserBase {
 public:
  // `tab` owns this traverser and is not owned by it (may be null in tests).
  // `settings` answers the all-pages on/off switch; null counts as on. Not
  // owned; must outlive the traverser.
  CPluginDomTraverserBase(CPluginTabBase* tab, BlockingSettings* settings)
      : cache_(kTraverserInitialCapacity), tab_(tab), settings_(settings) {}
  virtual ~CPluginDomTraverserBase() = default;
  CPluginDomTraverserBase(const CPluginDomTraverserBase&) = delete;
  CPluginDomTraverserBase& operator=(const CPluginDomTraverserBase&) = delete;

  // Forgets every element: the next index restarts at 0 (records are reused,
  // the array keeps its size) and no frame or iframe counts as seen.
  virtual void ClearCache() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    next_index_ = 0;
    frame_seen_ = false;
    iframe_seen_ = false;
  }

  // Walks the document `browser` shows, then the documents of the frames and
  // iframes met in it. Nothing is walked while IsEnabled() answers false or
  // the browser is busy. A main document without the expando on its body is a
  // new page: the cache is cleared first. `indent` is diagnostic text only.
  void TraverseDocument(DomBrowser& browser, bool is_main_document, const std::wstring& indent);

  // The domain of the tab's page, passed to every filter question. Set by the
  // tab before each walk; browser thread only.
  void SetPageDomain(const std::wstring& domain) { page_domain_ = domain; }
  const std::wstring& GetPageDomain() const { return page_domain_; }
  // The address of the tab's page: whether blocking is off for the page is
  // decided by it, as for the page's requests, and its host name goes with
  // the domain to the filter questions. Set by the tab before each walk;
  // browser thread only.
  void SetPageUrl(const std::wstring& url) {
    page_url_ = url;
    page_host_ = veloxa::GetPageHost(url);
  }
  const std::wstring& GetPageUrl() const { return page_url_; }
  const std::wstring& GetPageHost() const { return page_host_; }

  CPluginTabBase* GetTab() const { return tab_; }

  // Number of records in the cache array.
  int32_t GetCapacity() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return capacity_;
  }

 protected:
  // Decides about an iframe whose document would be walked next; true lets
  // its document be walked. The base lets every iframe through.
  virtual bool OnIFrame(DomHtmlElement& /*element*/, const std::wstring& /*address*/,
                        const std::wstring& /*indent*/) {
    return true;
  }
  // Called once per walk of the tab's page, before its first element: a
  // walk is a TraverseDocument call from outside, frames included.
  virtual void BeginWalk() {}
  // Decides about one element (`node`, `tag` lower case) whose subtree
  // changed; it may update `record`. True lets the walk go on into the
  // element's children. The node and what it leads to are valid for this
  // call only.
  virtual bool OnElement(PageNode& /*node*/, const std::wstring& /*tag*/,
                         CacheRecord& /*record*/, const std::wstring& /*indent*/) {
    return true;
  }
  // True iff walks should happen at all: here, blocking is switched on.
  virtual bool IsEnabled() { return settings_ == nullptr || settings_->IsPluginEnabled(); }

  // Gives the element the display style "none". Failures are ignored.
  static void HideElement(DomHtmlElement& element) { element.SetStyleDisplay(L"none"); }

  BlockingSettings* GetSettings() const { return settings_; }

 private:
  void TraverseChild(PageNode& node, DomBrowser& browser, const std::wstring& indent,
                     bool is_cached);

  std::recursive_mutex lock_;
  std::wstring page_domain_;
  std::wstring page_url_;
  std::wstring page_host_;
  int32_t next_index_ = 0;
  int32_t capacity_ = kTraverserInitialCapacity;
  bool frame_seen_ = false;
  bool iframe_seen_ = false;
  // TraverseDocument calls under way (frames walk inside their page).
  int walk_depth_ = 0;
  std::vector<CacheRecord> cache_;
  CPluginTabBase* tab_;
  BlockingSettings* settings_;
};

template <typename CacheRecord>
void CPluginDomTraverserBase<CacheRecord>::TraverseDocument(DomBrowser& browser,
                                                            bool is_main_document,
                                                            const std::wstring& indent) {
  if (!IsEnabled()) return;
  if (browser.IsBusy()) return;
  std::unique_ptr<DomDocument> document = browser.GetDocument();
  if (!document) return;
  const std::unique_ptr<DomHtmlElement> document_element = document->GetDocumentElement();
  if (!document_element) return;
  std::vector<std::unique_ptr<DomHtmlElement>> bodies = document->GetElementsByTagName(L"body");
  if (bodies.empty() || !bodies[0]) return;
  DomHtmlElement& root = *bodies[0];

  struct Depth {
    int& depth;
    ~Depth() { --depth; }
  } depth{++walk_depth_};
  if (walk_depth_ == 1) BeginWalk();

  if (is_main_document) {
    bool has_expando;
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      has_expando = !std::holds_alternative<std::monostate>(root.GetAttribute(kTraverserExpando));
    }
    if (!has_expando) ClearCache();
  }

  {
    PageNode top(*document_element);
    PageNode body(root, top);
    TraverseChild(body, browser, indent, true);
  }

  bool frame_seen;
  bool iframe_seen;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    frame_seen = frame_seen_;
    iframe_seen = iframe_seen_;
  }

  if (frame_seen) {
    for (const auto& frame : document->GetElementsByTagName(L"frame")) {
      std::unique_ptr<DomBrowser> frame_browser = frame->GetFrameBrowser();
      if (!frame_browser) continue;
      const std::wstring address = DecodeUrl(frame_browser->GetLocationUrl());
      if (!address.empty()) TraverseDocument(*frame_browser, false, indent);
    }
  }

  if (iframe_seen) {
    for (const auto& iframe : document->GetElementsByTagName(L"iframe")) {
      const AttributeValue source = iframe->GetAttribute(L"src");
      const std::wstring* text = std::get_if<std::wstring>(&source);
      if (!text || text->empty()) continue;
      const std::wstring address = DecodeUrl(CompleteFrameSource(*text, page_domain_));
      if (!OnIFrame(*iframe, address, indent)) continue;
      std::unique_ptr<DomBrowser> frame_browser = iframe->GetFrameBrowser();
      if (frame_browser) TraverseDocument(*frame_browser, false, indent);
    }
  }
}

template <typename CacheRecord>
void CPluginDomTraverserBase<CacheRecord>::TraverseChild(PageNode& node, DomBrowser& browser,
                                                         const std::wstring& indent,
                                                         bool is_cached) {
  DomHtmlElement& element = node.element();
  int32_t index = 0;
  bool has_previous = false;
  int32_t previous_count = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (is_cached) {
      const AttributeValue value = element.GetAttribute(kTraverserExpando);
      const int32_t* stored = std::get_if<int32_t>(&value);
      // Only records in use belong to an element of this page: a value the
      // page wrote itself, or an index left from before the last ClearCache,
      // would share a record with another element.
      if (stored && *stored >= 0 && *stored < next_index_) {
        index = *stored;
        has_previous = true;
        previous_count = cache_[index].element_count;
      } else {
        is_cached = false;
      }
    }
    if (!is_cached) {
      index = next_index_++;
      if (index >= capacity_) {
        capacity_ *= 2;
        cache_.resize(static_cast<size_t>(capacity_));
      }
      cache_[index] = CacheRecord();
      element.SetAttribute(kTraverserExpando, AttributeValue(index));
    }
  }

  const int32_t count = element.GetDescendantCount();
  if (has_previous && count == previous_count) return;

  CacheRecord record;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    cache_[index].element_count = count;
    record = cache_[index];
  }

  const std::wstring tag = platform::AsciiLower(node.TagName());
  if (tag.empty()) return;

  const bool go_on = OnElement(node, tag, record, indent);
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    cache_[index] = record;
    if (go_on) {
      if (tag == L"iframe") {
        iframe_seen_ = true;
      } else if (tag == L"frame") {
        frame_seen_ = true;
      }
    }
  }
  if (!go_on || count <= 0) return;

  const std::wstring child_indent = indent + L"  ";
  // The children list is read once, by a selector that looked into it or
  // here; each child's node goes when its subtree is done.
  for (size_t i = 0; i < node.ChildCount(); ++i) {
    TraverseChild(node.Child(i), browser, child_indent, is_cached);
    node.ReleaseChild(i);
  }
}

}  // namespace veloxa

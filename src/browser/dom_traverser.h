// The DOM traverser of a tab: hides what the filter lists select.
//
// On each element whose subtree changed since the last walk it asks the filter
// manager whether an element-hiding rule selects it and, for images, plugin
// objects and iframes, whether their address is blocked; such elements get the
// display style "none" (they are never removed) and are not asked about
// again. A blocked iframe's document is not walked.
//
// The element-hiding question carries the element's place in the page (a
// PageNodeElement), so that selectors with combinators, ":has()" and the like
// are answered on the walk. Once per walk the traverser asks what the lists'
// exceptions leave of hiding on the page: under "$elemhide" no element is
// hidden by a hiding rule, under "$generichide" only rules bound to domains
// apply. Images, objects and iframes are judged by their addresses either way.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "browser/dom_traverser_base.h"
#include "filter/filter_manager.h"

namespace veloxa {

// Told of the element-hiding answer of every element the traverser judges,
// while it is being judged (before it is hidden): an answer that hides nothing
// when hiding rules are off on the page.
using HideAnswerObserver = std::function<void(DomHtmlElement& element, const HideResult& answer)>;

class CPluginDomTraverser : public CPluginDomTraverserBase<CPluginDomTraverserCache> {
 public:
  // `tab` owns the traverser (not owned; may be null). `settings` answers the
  // all-pages switch (null: on). `manager` answers the filter questions; null
  // disables every walk. None is owned; all must outlive the traverser.
  CPluginDomTraverser(CPluginTabBase* tab, BlockingSettings* settings,
                      CPluginFilterManager* manager);

  // Who is told of the element-hiding answers (empty: nobody). Browser
  // thread only.
  void SetHideAnswerObserver(HideAnswerObserver observer) { observer_ = std::move(observer); }

 protected:
  // Asks what hiding is left on the page (CPluginFilterManager::GetPageHiding
  // of the page's address).
  void BeginWalk() override;
  // Hides a blocked iframe (CONTENT_TYPE_SUBDOCUMENT); true iff not blocked.
  bool OnIFrame(DomHtmlElement& element, const std::wstring& address,
                const std::wstring& indent) override;
  // Hides the element when a hiding rule selects it, or when it is an "img"
  // whose "src" is blocked or an "object" one of whose parameter values
  // (VALUE="...", upper case as the browser writes it) is blocked. False for
  // hidden elements, including those hidden by an earlier walk.
  bool OnElement(PageNode& node, const std::wstring& tag, CPluginDomTraverserCache& record,
                 const std::wstring& indent) override;
  // Blocking is on and not off for the page: the request verdict's test
  // (CPluginFilterManager::IsWhitelistedUrl) of the page's address, so that
  // nothing is hidden on "file:" and "res:" pages, on whitelisted domains and
  // under "$document" exceptions, just as none of their requests is blocked.
  bool IsEnabled() override;

 private:
  CPluginFilterManager* manager_;
  PageHiding page_hiding_;
  HideAnswerObserver observer_;
};

// The parameter values of a plugin object's inner HTML, in order: the text
// after each `VALUE="` (case-sensitive) up to the next quotation mark; a value
// beginning with "//" gets "http:" in front. Empty values are kept.
std::vector<std::wstring> FindObjectParameterValues(const std::wstring& inner_html);

}  // namespace veloxa

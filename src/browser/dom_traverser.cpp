/*
 * Answers the base walk's questions about a page by asking the filter manager, and hides what it
 * selects through the display style. BeginWalk stores the page's hiding state, which OnElement
 * reads for each element, so it has to run before the first one. OnElement tries the hiding rules
 * first and then the addresses of images and objects; a false answer keeps the walk out of the
 * children. IsEnabled gates every walk and is the one place that tests for a null manager.
 */
#include "browser/dom_traverser.h"

#include "filter/url_helpers.h"

namespace veloxa {
namespace {

// compare clamps the length to the text, so a text shorter than the prefix is simply unequal.
bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

}  // namespace

std::wstring CompleteFrameSource(const std::wstring& source, const std::wstring& page_domain) {
  // Tested before the single "/" below, which would otherwise take "//b.com/x" for a path on the
  // page's host.
  if (StartsWith(source, L"//")) return L"http:" + source;
  if (StartsWith(source, L"http") || StartsWith(source, L"res://")) return source;
  return L"http://" + page_domain + (StartsWith(source, L"/") ? L"" : L"/") + source;
}

std::vector<std::wstring> FindObjectParameterValues(const std::wstring& inner_html) {
  static const wchar_t kMarker[] = L"VALUE=\"";
  constexpr size_t kMarkerLength = 7;
  std::vector<std::wstring> values;
  size_t p = inner_html.find(kMarker);
  while (p != std::wstring::npos) {
    const size_t q = inner_html.find(L'"', p + kMarkerLength);
    // A value without a closing quotation mark is dropped and ends the search.
    if (q == std::wstring::npos) break;
    std::wstring value = inner_html.substr(p + kMarkerLength, q - p - kMarkerLength);
    if (StartsWith(value, L"//")) value.insert(0, L"http:");
    values.push_back(std::move(value));
    // Moving past the marker advances p by at least 7 each round, so the loop ends.
    p = inner_html.find(kMarker, p + kMarkerLength);
  }
  return values;
}

CPluginDomTraverser::CPluginDomTraverser(CPluginTabBase* tab, BlockingSettings* settings,
                                         CPluginFilterManager* manager)
    : CPluginDomTraverserBase(tab, settings), manager_(manager) {}

bool CPluginDomTraverser::IsEnabled() {
  if (!manager_) return false;
  BlockingSettings* settings = GetSettings();
  if (settings && !settings->IsPluginEnabled()) return false;
  return !manager_->IsWhitelistedUrl(GetPageUrl());
}

bool CPluginDomTraverser::OnIFrame(DomHtmlElement& element, const std::wstring& address,
                                   const std::wstring& /*indent*/) {
  const bool blocked = manager_->ShouldBlockUrl(address, CONTENT_TYPE_SUBDOCUMENT, GetPageDomain(),
                                                false, GetPageHost());
  if (blocked) HideElement(element);
  return !blocked;
}

void CPluginDomTraverser::BeginWalk() {
  // Frames are walked inside their page's walk, so their elements use this same answer for the
  // tab's page.
  page_hiding_ = manager_->GetPageHiding(GetPageUrl());
}

bool CPluginDomTraverser::OnElement(PageNode& node, const std::wstring& tag,
                                    CPluginDomTraverserCache& record,
                                    const std::wstring& /*indent*/) {
  // Reached when a hidden element's descendant count changed; its new children are not walked
  // either.
  if (record.is_hidden) return false;

  DomHtmlElement& element = node.element();
  const std::wstring& page_domain = GetPageDomain();
  const std::wstring& page_host = GetPageHost();
  if (!page_hiding_.hiding) {
    if (observer_) observer_(element, HideResult());
  } else {
    const PageNodeElement view(node);
    HideRequest request;
    request.tag = tag;
    request.element = &element;
    request.node = &view;
    request.page_domain = page_domain;
    request.page_host = page_host;
    request.generic_filters = page_hiding_.generic_hiding;
    const HideResult answer = manager_->MatchHide(request);
    if (observer_) observer_(element, answer);
    record.is_hidden = answer.hidden;
    if (record.is_hidden) {
      HideElement(element);
      return false;
    }
  }

  if (tag == L"img") {
    const AttributeValue source = element.GetAttribute(L"src");
    const std::wstring* text = std::get_if<std::wstring>(&source);
    // An image without a string address cannot be judged and stays visible.
    if (!text || text->empty()) return true;
    record.is_hidden = manager_->ShouldBlockUrl(DecodeUrl(*text), CONTENT_TYPE_IMAGE, page_domain,
                                                false, page_host);
    if (record.is_hidden) HideElement(element);
    return !record.is_hidden;
  }

  if (tag == L"object") {
    for (const std::wstring& value : FindObjectParameterValues(element.GetInnerHtml())) {
      if (value.empty()) continue;
      record.is_hidden =
          manager_->ShouldBlockUrl(value, CONTENT_TYPE_OBJECT, page_domain, false, page_host);
      // Leaving at the first blocked value matters, as the next round would overwrite is_hidden
      // with its own answer.
      if (record.is_hidden) {
        HideElement(element);
        return false;
      }
    }
  }
  return true;
}

}  // namespace veloxa

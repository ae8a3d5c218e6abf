/*
 * Plays the browser's side of one tab and wraps a page's DOM so that hidden elements are reported.
 * The tab is created with the settings' present change counters and registered under the calling
 * thread's id. The wrappers pass calls on to the real DOM objects, and whatever they return that
 * leads deeper (documents, elements, children, frame browsers) is wrapped again, so hiding is
 * noticed at any depth. One shared state per recording browser holds the observer and the elements
 * already told.
 */
#include "simulated_browser.h"

#include "browser/dom_traverser_base.h"
#include "browser/thread_registry.h"
#include "persistence/plugin_settings.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa::tool {

// The order matters: the tab values are refreshed, then copied into versions_, and only then is
// the tab created with a pointer to them. versions_ is declared before tab_ and so outlives it.
// Registration comes last, when there is a complete tab to be found.
SimulatedTab::SimulatedTab(ToolServices& tool) : tool_(tool) {
  CPluginSettings* settings = &tool.settings();
  settings->RefreshTab();
  versions_.settings = settings->GetTabValue(SETTING_TAB_SETTINGS_VERSION);
  versions_.dictionary = settings->GetTabValue(SETTING_TAB_DICTIONARY_VERSION);
  versions_.whitelist = settings->GetTabValue(SETTING_TAB_WHITELIST_VERSION);
  versions_.filter = settings->GetTabValue(SETTING_TAB_FILTER_VERSION);
  TabContext context;
  context.services = tool.services();
  context.thread_registry = &tool.threads();
  context.versions = &versions_;
  context.check_interval_ticks = 0;
  tab_ = std::make_unique<CPluginTab>(this, context);
  tool.threads().Register(platform::CurrentThreadId(), tab_.get());
}

// Unregisters before destroying, so the registry does not point to a dead tab. The entry is found
// by the current thread's id, so this has to run on the thread that ran the constructor.
SimulatedTab::~SimulatedTab() {
  tool_.threads().Unregister(platform::CurrentThreadId());
  tab_.reset();
}

namespace {

// Held through shared_ptr by each wrapper of one view, so an element told through one wrapper is
// known to the others, and a wrapper stays usable after the browser it came from is gone.
struct RecordingState {
  HideObserver observer;
  // Document address and traverser index; the address is part of the key because two documents can
  // use the same index.
  std::set<std::pair<std::wstring, int32_t>> told;
};

class RecordingElement : public DomHtmlElement {
 public:
  RecordingElement(std::unique_ptr<DomHtmlElement> inner, std::shared_ptr<RecordingState> state,
                   std::wstring document_url)
      : inner_(std::move(inner)),
        state_(std::move(state)),
        document_url_(std::move(document_url)) {}

  std::wstring GetId() override { return inner_->GetId(); }
  std::wstring GetClassName() override { return inner_->GetClassName(); }
  std::wstring GetStyleText() override { return inner_->GetStyleText(); }
  AttributeValue GetAttribute(const std::wstring& name) override {
    return inner_->GetAttribute(name);
  }
  std::wstring GetTagName() override { return inner_->GetTagName(); }
  bool SetAttribute(const std::wstring& name, const AttributeValue& value) override {
    return inner_->SetAttribute(name, value);
  }
  int32_t GetDescendantCount() override { return inner_->GetDescendantCount(); }
  std::vector<std::unique_ptr<DomHtmlElement>> GetChildren() override {
    // Null children are left out, so positions here can differ from those in the inner list.
    std::vector<std::unique_ptr<DomHtmlElement>> children;
    for (auto& child : inner_->GetChildren()) {
      if (child) {
        children.push_back(
            std::make_unique<RecordingElement>(std::move(child), state_, document_url_));
      }
    }
    return children;
  }
  std::wstring GetInnerHtml() override { return inner_->GetInnerHtml(); }
  std::optional<std::wstring> GetTextContent() override { return inner_->GetTextContent(); }
  bool SetStyleDisplay(const std::wstring& display) override {
    // The real element is changed first and told about afterwards, whatever the inner call
    // returned. Only the exact value "none" counts as hiding.
    const bool done = inner_->SetStyleDisplay(display);
    if (display == L"none") Tell();
    return done;
  }
  std::unique_ptr<DomBrowser> GetFrameBrowser() override;

 private:
  void Tell() {
    const AttributeValue index = inner_->GetAttribute(kTraverserExpando);
    const int32_t* number = std::get_if<int32_t>(&index);
    // emplace() returns false in `second` for a pair already present: index 7 hidden twice in one
    // document is told the first time only. An element whose index is not an int32_t cannot be
    // recognised again and is told each time.
    if (number && !state_->told.emplace(document_url_, *number).second) return;
    HiddenElement hidden;
    hidden.document_url = document_url_;
    hidden.tag = platform::AsciiLower(inner_->GetTagName());
    hidden.id = inner_->GetId();
    hidden.class_name = inner_->GetClassName();
    if (hidden.tag == L"img" || hidden.tag == L"iframe") {
      const AttributeValue source = inner_->GetAttribute(L"src");
      if (const std::wstring* text = std::get_if<std::wstring>(&source)) hidden.source = *text;
    }
    if (hidden.tag == L"object") hidden.inner_html = inner_->GetInnerHtml();
    if (state_->observer) state_->observer(*this, std::move(hidden));
  }

  std::unique_ptr<DomHtmlElement> inner_;
  std::shared_ptr<RecordingState> state_;
  std::wstring document_url_;
};

class RecordingDocument : public DomDocument {
 public:
  RecordingDocument(std::unique_ptr<DomDocument> inner, std::shared_ptr<RecordingState> state,
                    std::wstring url)
      : inner_(std::move(inner)), state_(std::move(state)), url_(std::move(url)) {}

  std::unique_ptr<DomHtmlElement> GetDocumentElement() override {
    return Wrap(inner_->GetDocumentElement());
  }
  std::vector<std::unique_ptr<DomHtmlElement>> GetElementsByTagName(
      const std::wstring& tag) override {
    std::vector<std::unique_ptr<DomHtmlElement>> elements;
    for (auto& element : inner_->GetElementsByTagName(tag)) {
      if (element) elements.push_back(Wrap(std::move(element)));
    }
    return elements;
  }

 private:
  std::unique_ptr<DomHtmlElement> Wrap(std::unique_ptr<DomHtmlElement> element) {
    if (!element) return nullptr;
    return std::make_unique<RecordingElement>(std::move(element), state_, url_);
  }

  std::unique_ptr<DomDocument> inner_;
  std::shared_ptr<RecordingState> state_;
  std::wstring url_;
};

// Calls go through inner_. owned_ is null when the caller keeps the browser, and holds the same
// object when it came from a frame, so that it lives as long as the wrapper.
class RecordingBrowser : public DomBrowser {
 public:
  RecordingBrowser(DomBrowser* inner, std::unique_ptr<DomBrowser> owned,
                   std::shared_ptr<RecordingState> state)
      : inner_(inner), owned_(std::move(owned)), state_(std::move(state)) {}

  bool IsBusy() override { return inner_->IsBusy(); }
  std::wstring GetLocationUrl() override { return inner_->GetLocationUrl(); }
  std::unique_ptr<DomDocument> GetDocument() override {
    std::unique_ptr<DomDocument> document = inner_->GetDocument();
    if (!document) return nullptr;
    // The address is read when the document is fetched, and the elements reached from this
    // document keep it even if the browser moves on.
    return std::make_unique<RecordingDocument>(std::move(document), state_,
                                               inner_->GetLocationUrl());
  }

 private:
  DomBrowser* inner_;
  std::unique_ptr<DomBrowser> owned_;
  std::shared_ptr<RecordingState> state_;
};

// Defined down here because it needs the complete RecordingBrowser. The raw pointer is taken
// before ownership moves; the object itself stays where it is, so the pointer remains valid.
std::unique_ptr<DomBrowser> RecordingElement::GetFrameBrowser() {
  std::unique_ptr<DomBrowser> frame = inner_->GetFrameBrowser();
  if (!frame) return nullptr;
  DomBrowser* inner = frame.get();
  return std::make_unique<RecordingBrowser>(inner, std::move(frame), state_);
}

}  // namespace

// The result does not own `inner`, which must outlive it and the wrappers obtained from it.
std::unique_ptr<DomBrowser> MakeRecordingBrowser(DomBrowser& inner, HideObserver observer) {
  auto state = std::make_shared<RecordingState>();
  state->observer = std::move(observer);
  return std::make_unique<RecordingBrowser>(&inner, nullptr, std::move(state));
}

}  // namespace veloxa::tool

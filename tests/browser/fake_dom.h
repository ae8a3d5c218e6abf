// A small in-memory DOM behind the interfaces of browser/dom.h, for tests and
// fuzzers of the DOM traverser: a page is a tree of FakeNode built by hand,
// and every node counts what the traverser did to it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "browser/dom.h"

namespace veloxa::testing {

class FakeBrowser;

// One element of a fake page, with counters of what the traverser did to it.
struct FakeNode {
  std::wstring tag;  // upper case, as MSHTML answers
  std::map<std::wstring, AttributeValue> attributes;
  std::vector<std::unique_ptr<FakeNode>> children;
  std::wstring display;
  std::wstring inner_html;
  std::wstring text;  // the element's own text, before its children's
  FakeBrowser* frame_browser = nullptr;  // for FRAME and IFRAME; not owned

  int touches = 0;         // the traverser looked at the element at all
  int visits = 0;          // it read the tag: the element's subtree was walked
  int hide_questions = 0;  // element hiding asked about it (its id was read)
  int children_reads = 0;  // its children list was read

  FakeNode* Add(const std::wstring& child_tag,
                std::map<std::wstring, AttributeValue> child_attributes = {}) {
    children.push_back(std::make_unique<FakeNode>());
    children.back()->tag = child_tag;
    children.back()->attributes = std::move(child_attributes);
    return children.back().get();
  }
  // innerText: the own text, then each child's, joined by a space.
  std::wstring AllText() const {
    std::wstring all = text;
    for (const auto& child : children) {
      const std::wstring inner = child->AllText();
      if (!inner.empty()) all += (all.empty() ? L"" : L" ") + inner;
    }
    return all;
  }
  int32_t CountDescendants() const {
    int32_t count = 0;
    for (const auto& child : children) count += 1 + child->CountDescendants();
    return count;
  }
  void ForEach(const std::function<void(FakeNode&)>& visit) {
    visit(*this);
    for (const auto& child : children) child->ForEach(visit);
  }
  std::wstring String(const std::wstring& name) const {
    const auto found = attributes.find(name);
    if (found == attributes.end()) return std::wstring();
    const std::wstring* text = std::get_if<std::wstring>(&found->second);
    return text ? *text : std::wstring();
  }
};

class FakeBrowser : public DomBrowser {
 public:
  FakeBrowser() {
    html.tag = L"HTML";
    body = html.Add(L"BODY");
  }
  bool IsBusy() override { return busy; }
  std::wstring GetLocationUrl() override { return location; }
  std::unique_ptr<DomDocument> GetDocument() override;

  FakeNode html;
  FakeNode* body;
  bool busy = false;
  std::wstring location = L"http://example.com/";
};

class FakeElement : public DomHtmlElement {
 public:
  explicit FakeElement(FakeNode* node) : node_(node) { ++node_->touches; }

  std::wstring GetId() override {
    ++node_->hide_questions;
    return node_->String(L"id");
  }
  std::wstring GetClassName() override { return node_->String(L"class"); }
  std::wstring GetStyleText() override { return node_->String(L"style"); }
  AttributeValue GetAttribute(const std::wstring& name) override {
    const auto found = node_->attributes.find(name);
    return found == node_->attributes.end() ? AttributeValue() : found->second;
  }
  std::wstring GetTagName() override {
    ++node_->visits;
    return node_->tag;
  }
  bool SetAttribute(const std::wstring& name, const AttributeValue& value) override {
    node_->attributes[name] = value;
    return true;
  }
  int32_t GetDescendantCount() override { return node_->CountDescendants(); }
  std::vector<std::unique_ptr<DomHtmlElement>> GetChildren() override {
    ++node_->children_reads;
    std::vector<std::unique_ptr<DomHtmlElement>> children;
    for (const auto& child : node_->children) {
      children.push_back(std::make_unique<FakeElement>(child.get()));
    }
    return children;
  }
  std::wstring GetInnerHtml() override { return node_->inner_html; }
  std::optional<std::wstring> GetTextContent() override { return node_->AllText(); }
  bool SetStyleDisplay(const std::wstring& display) override {
    node_->display = display;
    return true;
  }
  std::unique_ptr<DomBrowser> GetFrameBrowser() override;

 private:
  FakeNode* node_;
};

// A browser view that does not own the fake browser it forwards to.
class BrowserRef : public DomBrowser {
 public:
  explicit BrowserRef(FakeBrowser* browser) : browser_(browser) {}
  bool IsBusy() override { return browser_->IsBusy(); }
  std::wstring GetLocationUrl() override { return browser_->GetLocationUrl(); }
  std::unique_ptr<DomDocument> GetDocument() override { return browser_->GetDocument(); }

 private:
  FakeBrowser* browser_;
};

inline std::unique_ptr<DomBrowser> FakeElement::GetFrameBrowser() {
  if (!node_->frame_browser) return nullptr;
  return std::make_unique<BrowserRef>(node_->frame_browser);
}

class FakeDocument : public DomDocument {
 public:
  explicit FakeDocument(FakeNode* html) : html_(html) {}
  std::unique_ptr<DomHtmlElement> GetDocumentElement() override {
    return std::make_unique<FakeElement>(html_);
  }
  std::vector<std::unique_ptr<DomHtmlElement>> GetElementsByTagName(
      const std::wstring& tag) override {
    std::vector<std::unique_ptr<DomHtmlElement>> found;
    const std::wstring upper = Upper(tag);
    html_->ForEach([&](FakeNode& node) {
      if (node.tag == upper) found.push_back(std::make_unique<FakeElement>(&node));
    });
    return found;
  }

 private:
  static std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) {
      if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
  }
  FakeNode* html_;
};

inline std::unique_ptr<DomDocument> FakeBrowser::GetDocument() {
  return std::make_unique<FakeDocument>(&html);
}

}  // namespace veloxa::testing

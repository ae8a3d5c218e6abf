// The elements of a page as the selector matcher sees them during a walk.
//
// The DOM traverser visits one element at a time, going down from the body.
// What it already holds is enough to answer most of what a selector asks:
// the elements on its path from the document element (the recursion), each
// with the children list it is iterating. A PageNode is one element of that
// picture; the selector matcher reaches the rest through PageNodeElement, a
// SelectorElement over a PageNode.
//
// Everything beyond the path is read on demand and kept for the rest of the
// walk of the subtree it hangs off: the children of an element (when a
// selector looks into it, or when the walk itself goes into it; either way the
// browser is asked once), and the element's tag, id and class (read once, as
// every selector of a list may ask the same ancestor). An element no selector
// asks about costs no browser call at all.
//
// The nodes form a tree that mirrors the part of the page met so far: each
// element of it has exactly one PageNode, so two views stand for the same
// element iff they view the same node.
//
// Ownership: a node owns the elements of its children list and the nodes made
// for them; the walk owns the document element's and the body's nodes. A
// PageNodeElement must not outlive the node it views (the walk hands them out
// for the duration of one filter question). Browser thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/dom.h"
#include "filter/css_selector.h"

namespace veloxa {

class PageNode {
 public:
  // The document element (`element`, not owned): the top of the page.
  explicit PageNode(DomHtmlElement& element);
  // The body (`element`, not owned) under the document element `root`. Its
  // place among the root's children is found when a selector asks for it
  // (the first "body" among them); a root without one keeps the body as its
  // only child.
  PageNode(DomHtmlElement& element, PageNode& root);
  PageNode(const PageNode&) = delete;
  PageNode& operator=(const PageNode&) = delete;
  ~PageNode();

  DomHtmlElement& element() const { return *element_; }
  PageNode* parent() const { return parent_; }

  // The element's child elements, read from the browser on the first call.
  size_t ChildCount();
  // The node of child `index` (< ChildCount()), made on first use.
  PageNode& Child(size_t index);
  // Forgets the node of child `index` and everything below it (its element
  // stays in the children list): the walk is done with that subtree.
  void ReleaseChild(size_t index);

  // The previous and next element among the parent's children; null at the
  // edges and for the document element.
  PageNode* PreviousSibling();
  PageNode* NextSibling();

  // The tag, id and class, read once (by the walk or by a selector, whichever
  // asks first).
  const std::wstring& TagName();
  const std::wstring& Id();
  const std::wstring& ClassName();

 private:
  PageNode(DomHtmlElement& element, PageNode* parent, size_t position);
  void ReadChildren();
  // The node's place among its parent's children (the body finds it late).
  size_t Position();

  DomHtmlElement* element_;
  PageNode* parent_;
  size_t position_;
  bool is_body_ = false;
  bool children_read_ = false;
  std::vector<std::unique_ptr<DomHtmlElement>> children_;
  std::vector<std::unique_ptr<PageNode>> child_nodes_;
  // The body's slot among the root's children when the root read them.
  std::optional<size_t> body_slot_;
  PageNode* body_ = nullptr;
  std::optional<std::wstring> tag_;
  std::optional<std::wstring> id_;
  std::optional<std::wstring> class_name_;
};

// A SelectorElement over a PageNode (not owned).
class PageNodeElement final : public SelectorElement {
 public:
  explicit PageNodeElement(PageNode& node) : node_(&node) {}

  std::wstring TagName() const override;
  std::wstring Id() const override;
  std::wstring ClassName() const override;
  std::optional<std::wstring> Attribute(const std::wstring& name) const override;
  std::optional<std::wstring> TextContent() const override;
  std::unique_ptr<SelectorElement> Parent() const override;
  std::unique_ptr<SelectorElement> PreviousSibling() const override;
  std::unique_ptr<SelectorElement> NextSibling() const override;
  std::unique_ptr<SelectorElement> FirstChild() const override;
  bool IsSame(const SelectorElement& other) const override;

 private:
  PageNode* node_;
};

}  // namespace veloxa

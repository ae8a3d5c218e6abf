/*
 * Answers a selector's questions about page elements from a tree of nodes that grows as it is
 * asked. ReadChildren fetches an element's children once into two parallel lists, the elements and
 * the nodes made over them on demand. The body is the exception: its node is handed in from
 * outside, so Child and Position find it through body_slot_. PageNodeElement forwards to one node
 * and wraps each neighbour it returns in a new view.
 */
#include "browser/page_node.h"

#include <utility>
#include <variant>

#include "platform/text.h"

namespace veloxa {

PageNode::PageNode(DomHtmlElement& element) : PageNode(element, nullptr, 0) {}

PageNode::PageNode(DomHtmlElement& element, PageNode& root) : PageNode(element, &root, 0) {
  is_body_ = true;
  // The root must not have read its children yet, since it looks for the body's slot only then.
  root.body_ = this;
}

PageNode::PageNode(DomHtmlElement& element, PageNode* parent, size_t position)
    : element_(&element), parent_(parent), position_(position) {}

PageNode::~PageNode() {
  // Reads the root, so the root's node must outlive the body's.
  if (is_body_ && parent_ && parent_->body_ == this) parent_->body_ = nullptr;
}

void PageNode::ReadChildren() {
  if (children_read_) return;
  children_read_ = true;
  for (auto& child : element_->GetChildren()) {
    // Null entries are dropped, so indexes and sibling positions count real elements only.
    if (child) children_.push_back(std::move(child));
  }
  if (body_) {
    // The walk holds the body already: its slot among these children is
    // the first "body", viewed through the walk's node.
    for (size_t i = 0; i < children_.size(); ++i) {
      if (platform::AsciiLower(children_[i]->GetTagName()) == L"body") {
        body_slot_ = i;
        break;
      }
    }
    // With no "body" among them, the list becomes one null slot that Child answers with body_.
    if (!body_slot_) {
      children_.clear();
      body_slot_ = 0;
      children_.push_back(nullptr);
    }
  }
  child_nodes_.resize(children_.size());
}

size_t PageNode::ChildCount() {
  ReadChildren();
  return children_.size();
}

PageNode& PageNode::Child(size_t index) {
  ReadChildren();
  // For children head and body the slot is 1: Child(1) is the walk's own node, while Child(0) is
  // made below.
  if (body_ && body_slot_ && index == *body_slot_) return *body_;
  std::unique_ptr<PageNode>& node = child_nodes_[index];
  if (!node) node.reset(new PageNode(*children_[index], this, index));
  return *node;
}

void PageNode::ReleaseChild(size_t index) {
  // The bound also covers children not read yet, when the list is empty.
  if (index < child_nodes_.size()) child_nodes_[index].reset();
}

size_t PageNode::Position() {
  // position_ is just 0 for the body; its real place is known once the root has read its children.
  if (is_body_ && parent_) {
    parent_->ReadChildren();
    return parent_->body_slot_.value_or(0);
  }
  return position_;
}

PageNode* PageNode::PreviousSibling() {
  if (!parent_) return nullptr;
  const size_t position = Position();
  return position == 0 ? nullptr : &parent_->Child(position - 1);
}

PageNode* PageNode::NextSibling() {
  if (!parent_) return nullptr;
  const size_t position = Position();
  return position + 1 >= parent_->ChildCount() ? nullptr : &parent_->Child(position + 1);
}

const std::wstring& PageNode::TagName() {
  // An empty optional means not asked yet, so an element with an empty tag is still read only
  // once.
  if (!tag_) tag_ = element_->GetTagName();
  return *tag_;
}

const std::wstring& PageNode::Id() {
  if (!id_) id_ = element_->GetId();
  return *id_;
}

const std::wstring& PageNode::ClassName() {
  if (!class_name_) class_name_ = element_->GetClassName();
  return *class_name_;
}

// ---- PageNodeElement ----

namespace {

std::unique_ptr<SelectorElement> ViewOf(PageNode* node) {
  if (!node) return nullptr;
  return std::make_unique<PageNodeElement>(*node);
}

}  // namespace

std::wstring PageNodeElement::TagName() const {
  return node_->TagName();
}

std::wstring PageNodeElement::Id() const {
  return node_->Id();
}

std::wstring PageNodeElement::ClassName() const {
  return node_->ClassName();
}

std::optional<std::wstring> PageNodeElement::Attribute(const std::wstring& name) const {
  // The browser answers "style" with an object rather than the text: the
  // inline style is read as the text element hiding compares.
  if (name == L"style") {
    std::wstring style = node_->element().GetStyleText();
    if (style.empty()) return std::nullopt;
    return style;
  }
  const AttributeValue value = node_->element().GetAttribute(name);
  // Text is passed on as it is and an integer as decimal digits, so 300 becomes "300"; other kinds
  // count as no attribute.
  if (const std::wstring* text = std::get_if<std::wstring>(&value)) return *text;
  if (const int32_t* number = std::get_if<int32_t>(&value)) return std::to_wstring(*number);
  return std::nullopt;
}

std::optional<std::wstring> PageNodeElement::TextContent() const {
  return node_->element().GetTextContent();
}

std::unique_ptr<SelectorElement> PageNodeElement::Parent() const {
  return ViewOf(node_->parent());
}

std::unique_ptr<SelectorElement> PageNodeElement::PreviousSibling() const {
  return ViewOf(node_->PreviousSibling());
}

std::unique_ptr<SelectorElement> PageNodeElement::NextSibling() const {
  return ViewOf(node_->NextSibling());
}

std::unique_ptr<SelectorElement> PageNodeElement::FirstChild() const {
  // Child does not check its index, so an empty list has to be caught here.
  if (node_->ChildCount() == 0) return nullptr;
  return ViewOf(&node_->Child(0));
}

bool PageNodeElement::IsSame(const SelectorElement& other) const {
  const auto* view = dynamic_cast<const PageNodeElement*>(&other);
  return view && view->node_ == node_;
}

}  // namespace veloxa

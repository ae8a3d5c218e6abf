// A small in-memory element tree for the selector tests and the selector fuzz
// target, built from compact HTML-like text:
//   <div id=top class="a b"><p n=first>some text</p><br/></div>
// "<tag attributes>" opens an element, "</...>" closes the innermost one,
// "<tag .../>" is an element without children, anything else is text.
// Attribute values are quoted or bare; a name alone has the empty value.
// Unclosed elements end with the text. Names keep their case.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filter/css_selector.h"

namespace veloxa::testing {

// One element or text node. A node owns its children through unique_ptr, so its address stays the
// same while the vector above it grows, and the plain parent pointers and the adapters can rely on
// it.
struct TreeNode {
  std::wstring tag;   // empty for a text node
  std::wstring text;  // of a text node
  std::map<std::wstring, std::wstring> attributes;
  std::vector<std::unique_ptr<TreeNode>> children;
  TreeNode* parent = nullptr;
  // Counts text nodes too, so the sibling searches have to step over them.
  size_t index = 0;  // among the parent's children

  bool IsElement() const { return !tag.empty(); }
};

// Parses the text once into nodes below root_ and hands out TreeElement adapters for them. The
// adapters point into the tree and use its counter and flag, so the tree must outlive them.
class SelectorTree {
 public:
  explicit SelectorTree(std::wstring_view text) {
    root_.tag = L"#document";
    TreeNode* current = &root_;
    size_t pos = 0;
    while (pos < text.size()) {
      if (text[pos] != L'<') {
        // Without another "<" find returns npos, and min turns that into the end of the text.
        const size_t end = std::min(text.size(), text.find(L'<', pos));
        Append(current, {}, std::wstring(text.substr(pos, end - pos)));
        pos = end;
        continue;
      }
      ++pos;
      if (pos < text.size() && text[pos] == L'/') {
        // The name in a closing tag is not read. If ">" is missing, pos ends up one past the text,
        // which the loop condition allows for.
        pos = std::min(text.size(), text.find(L'>', pos)) + 1;
        // A surplus closing tag is ignored at the root, so current never becomes null.
        if (current != &root_) current = current->parent;
        continue;
      }
      const size_t name_end = std::min(text.size(), text.find_first_of(L" />", pos));
      TreeNode* element = Append(current, std::wstring(text.substr(pos, name_end - pos)), {});
      if (element->tag.empty()) element->tag = L"x";
      pos = ReadAttributes(text, name_end, element);
      bool empty = false;
      if (pos < text.size() && text[pos] == L'/') {
        empty = true;
        ++pos;
      }
      if (pos < text.size()) ++pos;  // ">"
      // A "/" before the ">" leaves current alone: in "<p>a<br/>b</p>" the text "b" becomes the
      // third child of p, not a child of br.
      if (!empty) current = element;
    }
  }

  // How many neighbour steps (parent, sibling, child) the adapters took.
  size_t steps() const { return steps_; }
  // Adapters read the flag when asked for their text, so a change also reaches those made earlier.
  void set_text_readable(bool readable) { text_readable_ = readable; }

  // The document element's adapters, in document order.
  std::vector<const TreeNode*> Elements() const {
    std::vector<const TreeNode*> out;
    Collect(root_, &out);
    return out;
  }

  // Defined after TreeElement, which is not yet a complete type here.
  std::unique_ptr<SelectorElement> Adapt(const TreeNode* node) const;

  // What the tests call an element: its "n" attribute, else its tag.
  static std::wstring Label(const TreeNode& node) {
    // This lookup minds case, unlike TreeElement::Get: an attribute written "N" gives no label.
    const auto n = node.attributes.find(L"n");
    return n != node.attributes.end() ? n->second : node.tag;
  }

  // The labels of the elements `selectors` matches, in document order,
  // separated by spaces.
  std::wstring Matched(const std::vector<ComplexSelector>& selectors) const {
    std::wstring out;
    for (const TreeNode* node : Elements()) {
      if (!MatchesAny(selectors, *Adapt(node))) continue;
      if (!out.empty()) out += L' ';
      out += Label(*node);
    }
    return out;
  }

 private:
  friend class TreeElement;

  static TreeNode* Append(TreeNode* parent, std::wstring tag, std::wstring text) {
    auto node = std::make_unique<TreeNode>();
    node->tag = std::move(tag);
    node->text = std::move(text);
    node->parent = parent;
    // Taken before the push, when the size is still the new node's own position.
    node->index = parent->children.size();
    parent->children.push_back(std::move(node));
    return parent->children.back().get();
  }

  // Reads attributes from pos on and returns where it stopped: at ">", at "/" or at the end of the
  // text. The constructor decides from that character whether the element is empty.
  static size_t ReadAttributes(std::wstring_view text, size_t pos, TreeNode* element) {
    for (;;) {
      while (pos < text.size() && text[pos] == L' ') ++pos;
      if (pos >= text.size() || text[pos] == L'>' || text[pos] == L'/') return pos;
      const size_t name_end = std::min(text.size(), text.find_first_of(L" =/>", pos));
      std::wstring name(text.substr(pos, name_end - pos));
      pos = name_end;
      std::wstring value;
      if (pos < text.size() && text[pos] == L'=') {
        ++pos;
        if (pos < text.size() && (text[pos] == L'"' || text[pos] == L'\'')) {
          // Only the quote character that opened the value closes it, so the other kind may appear
          // inside. An unclosed value runs to the end of the text.
          const size_t end = std::min(text.size(), text.find(text[pos], pos + 1));
          value = std::wstring(text.substr(pos + 1, end - pos - 1));
          pos = std::min(text.size(), end + 1);
        } else {
          size_t end = pos;
          // A "/" ends a bare value only when ">" follows: "src=/a/b/>" has the value "/a/b".
          while (end < text.size() && text[end] != L' ' && text[end] != L'>' &&
                 text.substr(end, 2) != L"/>") {
            ++end;
          }
          value = std::wstring(text.substr(pos, end - pos));
          pos = end;
        }
      }
      if (name.empty()) {
        ++pos;
        continue;
      }
      // A name repeated in the same spelling keeps its last value.
      element->attributes[name] = value;
    }
  }

  // Puts a parent before its children and these in their order, which is document order. Text
  // nodes have no children, so skipping them loses nothing.
  static void Collect(const TreeNode& node, std::vector<const TreeNode*>* out) {
    for (const auto& child : node.children) {
      if (!child->IsElement()) continue;
      out->push_back(child.get());
      Collect(*child, out);
    }
  }

  // Stands above the parsed nodes and is never handed out by Elements. The top-level nodes point
  // back at this member, so the tree must stay where it was built.
  TreeNode root_;
  // Mutable because the adapters hold a const tree and count their steps through it.
  mutable size_t steps_ = 0;
  bool text_readable_ = true;
};

// A view of one node, made anew for each step. Its node must not be root_, since the sibling
// methods use the parent without a check.
class TreeElement : public SelectorElement {
 public:
  TreeElement(const SelectorTree* tree, const TreeNode* node) : tree_(tree), node_(node) {}

  std::wstring TagName() const override { return node_->tag; }
  std::wstring Id() const override { return Get(L"id").value_or(std::wstring()); }
  std::wstring ClassName() const override { return Get(L"class").value_or(std::wstring()); }
  std::optional<std::wstring> Attribute(const std::wstring& name) const override {
    return Get(name);
  }
  // No value means that the text cannot be read, which differs from the empty string of an element
  // without text.
  std::optional<std::wstring> TextContent() const override {
    if (!tree_->text_readable_) return std::nullopt;
    std::wstring text;
    AppendText(*node_, &text);
    return text;
  }

  std::unique_ptr<SelectorElement> Parent() const override {
    ++tree_->steps_;
    const TreeNode* parent = node_->parent;
    // root_ is the only node without a parent, so a top-level element gets nullptr here instead of
    // an adapter for root_. The step is counted all the same.
    if (!parent || !parent->parent) return nullptr;  // above the document element
    return Make(parent);
  }
  std::unique_ptr<SelectorElement> PreviousSibling() const override {
    ++tree_->steps_;
    // Tests before it decrements, so the unsigned i runs from index - 1 down to 0 and a first
    // child skips the loop.
    for (size_t i = node_->index; i-- > 0;) {
      if (node_->parent->children[i]->IsElement()) return Make(node_->parent->children[i].get());
    }
    return nullptr;
  }
  std::unique_ptr<SelectorElement> NextSibling() const override {
    ++tree_->steps_;
    const auto& siblings = node_->parent->children;
    for (size_t i = node_->index + 1; i < siblings.size(); ++i) {
      if (siblings[i]->IsElement()) return Make(siblings[i].get());
    }
    return nullptr;
  }
  std::unique_ptr<SelectorElement> FirstChild() const override {
    ++tree_->steps_;
    for (const auto& child : node_->children) {
      if (child->IsElement()) return Make(child.get());
    }
    return nullptr;
  }
  bool IsSame(const SelectorElement& other) const override {
    // Two adapters for one node are different objects, so the nodes are compared; another kind of
    // SelectorElement gives a null cast and is never the same.
    const auto* tree_element = dynamic_cast<const TreeElement*>(&other);
    return tree_element && tree_element->node_ == node_;
  }

 private:
  std::unique_ptr<SelectorElement> Make(const TreeNode* node) const {
    return std::make_unique<TreeElement>(tree_, node);
  }

  // Attribute names are matched as HTML does: without regard to case.
  std::optional<std::wstring> Get(const std::wstring& lower_name) const {
    // Only the stored name is folded, so the caller must pass a lower-case one. If an element has
    // both "ID" and "id", the map's order puts "ID" first and its value is returned.
    for (const auto& [name, value] : node_->attributes) {
      if (name.size() != lower_name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; ++i) {
        const wchar_t c = name[i];
        same =
            (c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c) == lower_name[i];
      }
      if (same) return value;
    }
    return std::nullopt;
  }

  // Joins the text of the whole subtree in document order: "<p>a<b>c</b>d</p>" gives "acd".
  static void AppendText(const TreeNode& node, std::wstring* text) {
    if (!node.IsElement()) text->append(node.text);
    for (const auto& child : node.children) AppendText(*child, text);
  }

  const SelectorTree* tree_;
  const TreeNode* node_;
};

inline std::unique_ptr<SelectorElement> SelectorTree::Adapt(const TreeNode* node) const {
  return std::make_unique<TreeElement>(this, node);
}

}  // namespace veloxa::testing

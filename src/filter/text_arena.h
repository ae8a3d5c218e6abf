// Append-only storage for the engine's strings. Views into it stay valid until
// the arena is destroyed or cleared, so the index can hold 16-byte views
// instead of strings, and thousands of short strings cost no allocation each.
#pragma once

#include <memory>
#include <vector>

#include "filter/filter_text.h"

namespace veloxa {

class TextArena {
 public:
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A stable copy of `text`.
  filter_text::View Store(filter_text::View text) {
    if (text.empty()) return filter_text::View();
    if (text.size() > kBlockSize / 4) {
      // Large strings get a block of their own, so blocks are not wasted.
      big_.emplace_back(new char16_t[text.size()]);
      std::copy(text.begin(), text.end(), big_.back().get());
      return filter_text::View(big_.back().get(), text.size());
    }
    if (blocks_.empty() || used_ + text.size() > kBlockSize) {
      blocks_.emplace_back(new char16_t[kBlockSize]);  // not zeroed: written before read
      used_ = 0;
    }
    char16_t* target = blocks_.back().get() + used_;
    std::copy(text.begin(), text.end(), target);
    used_ += text.size();
    return filter_text::View(target, text.size());
  }

  void Clear() {
    blocks_.clear();
    big_.clear();
    used_ = 0;
  }

 private:
  static constexpr size_t kBlockSize = 32 * 1024;  // code units
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  std::vector<std::unique_ptr<char16_t[]>> big_;
  size_t used_ = 0;
};

}  // namespace veloxa

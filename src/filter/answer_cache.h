// A bounded map of answers (yes/no, or a verdict with its filters), for the
// filter manager's caches.
//
// Pages decide which addresses the browser asks about, so a cache keyed by
// addresses must not grow with them: it holds at most a number of answers and
// a number of characters in all, and when the next new answer would pass
// either bound it forgets everything first. Emptying at once keeps the cost of
// a store constant; the answers come back from the engine on the next misses.
//
// The cache takes no lock of its own: its owner guards it.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

namespace veloxa {

template <typename Key, typename Value = bool, typename Hash = std::hash<Key>>
class AnswerCache {
 public:
  // At most `entry_limit` answers and `text_limit` characters in all.
  AnswerCache(size_t entry_limit, size_t text_limit)
      : entry_limit_(entry_limit), text_limit_(text_limit) {}

  // True iff an answer for `key` is cached; it is then stored in `*answer`.
  bool Find(const Key& key, Value* answer) const {
    const auto found = answers_.find(key);
    if (found == answers_.end()) return false;
    *answer = found->second;
    return true;
  }

  // Caches `answer` for `key`; `text` counts the characters of both. A key
  // already cached gets the new answer. A new key that would pass a bound
  // empties the cache first; an entry longer than the text bound is not kept.
  void Store(Key key, size_t text, Value answer) {
    const auto found = answers_.find(key);
    if (found != answers_.end()) {
      found->second = std::move(answer);
      return;
    }
    if (answers_.size() >= entry_limit_ || text_ + text > text_limit_) Clear();
    if (text > text_limit_) return;
    answers_.emplace(std::move(key), std::move(answer));
    text_ += text;
  }

  void Clear() {
    answers_.clear();
    text_ = 0;
  }

  size_t size() const { return answers_.size(); }

 private:
  size_t entry_limit_;
  size_t text_limit_;
  std::unordered_map<Key, Value, Hash> answers_;
  size_t text_ = 0;  // characters of the entries in answers_
};

}  // namespace veloxa

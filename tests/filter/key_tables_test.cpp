// The tables the filter engine keeps its filters in, on their own.
#include "filter/key_tables.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace veloxa {
namespace {

TEST(CheckWordTest, NamesItsDeltaAndIsNeverZeroForOne) {
  for (int delta = -4; delta <= 4; ++delta) {
    SCOPED_TRACE(delta);
    for (uint32_t key : {0u, 1u, 0x61646273u, 0xFFFFFFFFu}) {
      const uint32_t check = CheckWord(key, delta);
      EXPECT_EQ(CheckDelta(check), delta);
      EXPECT_EQ(check == 0, delta == 0);
    }
  }
  // The hash part tells neighbour keys apart.
  EXPECT_NE(CheckWord(0x61646273u, 2), CheckWord(0x61646274u, 2));
}

TEST(KeyIndexTest, HoldsOneRecordPerKeyThroughGrowth) {
  KeyIndex index;
  EXPECT_EQ(index.Find(42), KeyIndex::kNoSlot);
  std::mt19937 random(7);
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> expected;  // key to (record, check)
  expected[0] = {5, 9};  // the key of four zero characters is kept aside
  for (uint32_t record = 0; expected.size() < 5000; ++record) {
    expected.emplace(static_cast<uint32_t>(random()), std::make_pair(record, record * 3));
  }
  for (const auto& [key, value] : expected) index.Insert(key, value.first, value.second);
  EXPECT_EQ(index.size(), expected.size());
  for (const auto& [key, value] : expected) {
    const size_t slot = index.Find(key);
    ASSERT_NE(slot, KeyIndex::kNoSlot) << key;
    EXPECT_EQ(index.RecordAt(slot), value.first);
    EXPECT_EQ(index.CheckAt(slot), value.second);
  }
  for (int i = 0; i < 1000; ++i) {
    const uint32_t key = static_cast<uint32_t>(random());
    EXPECT_EQ(index.Contains(key), expected.count(key) > 0) << key;
  }
  std::map<uint32_t, uint32_t> visited;
  index.ForEach([&](uint32_t key, uint32_t record) { visited[key] = record; });
  EXPECT_EQ(visited.size(), expected.size());
  EXPECT_EQ(visited[0], 5u);
  index.Clear();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.Contains(0));
}

TEST(BitFilterTest, GrowsWithItsKeysAndNeverTurnsOneAway) {
  BitFilter filter;
  std::mt19937 random(11);
  const auto any_key = [&] { return static_cast<uint32_t>(random()); };
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(filter.View().MayContain(any_key()));
  std::vector<uint32_t> keys;
  const auto each_key = [&](auto add) {
    for (uint32_t key : keys) add(key);
  };
  struct Step {
    size_t keys;
    size_t bits;
  } const kSteps[] = {
      {40, 4096},                             // the smallest filter
      {300, 32768},                           // 64 bits or more per key
      {3000, 262144},     {60000, 1u << 19},  // as large as it gets
      {100000, 1u << 19},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.keys);
    while (keys.size() < step.keys) {
      keys.push_back(any_key());
      filter.Add(keys.back(), keys.size(), each_key);
    }
    const BitFilterView view = filter.View();
    EXPECT_EQ(view.word_count() * 64, step.bits);
    for (uint32_t key : keys) ASSERT_TRUE(view.MayContain(key));
    // With 64 bits per key, about one other key in 64 gets through; past the
    // largest size more do (one in six with 100,000 keys).
    int passed = 0;
    for (int i = 0; i < 10000; ++i) passed += view.MayContain(any_key());
    EXPECT_LT(passed, step.keys * BitFilter::kBitsPerKey <= step.bits ? 250 : 1900);
  }
  filter.Clear();
  EXPECT_EQ(filter.View().word_count(), 1u);
  for (uint32_t key : keys) EXPECT_FALSE(filter.View().MayContain(key));
}

TEST(HashSlotsTest, TellsApartValuesUnderTheSameHash) {
  HashSlots slots;
  const std::vector<std::u16string> names = {u"a.com", u"b.com", u"c.com", u"d.com"};
  const auto same_as = [&](uint32_t i) {
    return [&names, i](uint32_t other) { return other < names.size() && names[other] == names[i]; };
  };
  // Every name under one hash: only the equality callback tells them apart.
  for (uint32_t i = 0; i < names.size(); ++i) {
    uint32_t* value = slots.FindOrAdd(7, same_as(i));
    EXPECT_EQ(*value, kNone);
    *value = i;
  }
  for (uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(slots.Find(7, same_as(i)), i);
    EXPECT_EQ(*slots.FindOrAdd(7, same_as(i)), i);
  }
  EXPECT_EQ(slots.Find(7, [](uint32_t) { return false; }), kNone);
  EXPECT_EQ(slots.Find(8, [](uint32_t) { return true; }), kNone);
  EXPECT_EQ(slots.size(), names.size());

  // Through growth, with a thousand more under hashes of their own.
  for (uint32_t i = 0; i < 1000; ++i) {
    *slots.FindOrAdd(1000 + i, [](uint32_t) { return false; }) = 100 + i;
  }
  EXPECT_EQ(slots.size(), names.size() + 1000);
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(slots.Find(7, same_as(i)), i);
  EXPECT_EQ(slots.Find(1500, [](uint32_t value) { return value == 600; }), 600u);
}

TEST(RecordSetTest, TakesEachRecordOnceUntilCleared) {
  RecordSet set;
  EXPECT_FALSE(set.Contains(3));
  EXPECT_TRUE(set.Insert(3));
  EXPECT_FALSE(set.Insert(3));
  EXPECT_TRUE(set.Contains(3));
  // Many records: the set grows and keeps them all.
  for (uint32_t record = 100; record < 5100; ++record) EXPECT_TRUE(set.Insert(record * 16));
  EXPECT_EQ(set.size(), 5001u);
  for (uint32_t record = 100; record < 5100; ++record) EXPECT_FALSE(set.Insert(record * 16));
  set.Clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.Contains(3));
  EXPECT_FALSE(set.Contains(1600));
  // Cleared, it is used again from the start.
  EXPECT_TRUE(set.Insert(1600));
  EXPECT_TRUE(set.Insert(0));
  EXPECT_EQ(set.size(), 2u);
}

TEST(SmallBufferTest, KeepsItsContentsOnTheStackAndBeyond) {
  struct Case {
    size_t first_size;
    size_t second_size;
  } const kCases[] = {{10, 16}, {16, 17}, {17, 5000}, {5000, 3}, {0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.first_size << " then " << c.second_size);
    SmallBuffer<uint32_t, 16> buffer;
    buffer.resize(c.first_size);
    for (size_t i = 0; i < c.first_size; ++i) buffer[i] = static_cast<uint32_t>(i * 7);
    for (size_t i = 0; i < c.first_size; ++i) ASSERT_EQ(buffer[i], i * 7);
    // Resized, it holds the new count and every element can be written and read.
    buffer.resize(c.second_size);
    EXPECT_EQ(buffer.size(), c.second_size);
    EXPECT_EQ(buffer.end() - buffer.begin(), static_cast<ptrdiff_t>(c.second_size));
    for (size_t i = 0; i < c.second_size; ++i) buffer[i] = static_cast<uint32_t>(i + 1);
    uint64_t sum = 0;
    for (uint32_t value : buffer) sum += value;
    EXPECT_EQ(sum, c.second_size * (c.second_size + 1) / 2);
  }
}

}  // namespace
}  // namespace veloxa

// The small containers against the standard library's: texts that hold NUL
// bytes or parts of themselves, a hash map under many keys and erasures, a
// chain whose elements stay where they are, a list of texts as it grows.
#include "platform/small.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/small_std.h"

namespace {

// Counts the objects alive, so that every one made is ended exactly once.
struct Counted {
  static int alive;
  int value = 0;
  Counted() { ++alive; }
  explicit Counted(int v) : value(v) { ++alive; }
  Counted(const Counted& o) : value(o.value) { ++alive; }
  Counted(Counted&& o) noexcept : value(o.value) { ++alive; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(SmallText, NulBytesAreBytesOfTheText) {
  static const char kBytes[] = {'a', '\0', 'b', '\0', '\0', 'c'};
  Text t(kBytes, sizeof kBytes);
  EXPECT_EQ(t.size(), sizeof kBytes);
  EXPECT_EQ(StdString(t), std::string(kBytes, sizeof kBytes));
  EXPECT_EQ(t.c_str()[t.size()], '\0');
  EXPECT_EQ(t.find('\0'), 1u);
  EXPECT_EQ(t.rfind('\0'), 4u);
  EXPECT_EQ(t.find('c'), 5u);
  EXPECT_EQ(StdString(t.substr(3)), std::string("\0\0c", 3));

  // Equal only byte for byte: a C string ends at its first NUL, a text does not.
  EXPECT_FALSE(t == "a");
  EXPECT_FALSE(t == Text("a\0b\0\0d", 6));
  EXPECT_TRUE(t == Text(kBytes, sizeof kBytes));
  // A prefix sorts first, also when the rest is NUL bytes.
  EXPECT_LT(Text("a", 1).compare(Text("a\0", 2)), 0);
  EXPECT_LT(Text("a\0", 2).compare(Text("a\0\0", 3)), 0);
  EXPECT_GT(Text("a\0b", 3).compare(Text("a\0a", 3)), 0);

  Text joined = t + t;
  EXPECT_EQ(StdString(joined), StdString(t) + StdString(t));
  joined.erase(1, 4);
  EXPECT_EQ(StdString(joined), std::string("ac") + StdString(t));
  Text copy = joined;
  copy.insert(1, "\0\0", 2);
  EXPECT_EQ(StdString(copy), std::string("a\0\0c", 4) + StdString(t));
  copy.resize(3);
  copy.resize(5, 'x');
  EXPECT_EQ(StdString(copy), std::string("a\0\0xx", 5));
}

// Each edit given a part of the text itself, at sizes around where the
// buffer grows (16, 32 bytes), as std::string does it.
TEST(SmallText, PartsOfItselfAsArguments) {
  enum Edit { kAppendAll, kAppendPart, kAssignPart, kInsertPart };
  struct Case {
    const char* name;
    Edit edit;
    size_t length;  // of the text before the edit
    size_t pos;     // where the part starts
    size_t n;       // its length
    size_t at;      // where it goes (insert)
  };
  const Case cases[] = {
      {"append all, short", kAppendAll, 5, 0, 5, 0},
      {"append all, grows past 16", kAppendAll, 15, 0, 15, 0},
      {"append all, grows past 32", kAppendAll, 31, 0, 31, 0},
      {"append a tail, grows", kAppendPart, 15, 10, 5, 0},
      {"append a middle, grows", kAppendPart, 16, 3, 9, 0},
      {"append one byte at the edge", kAppendPart, 15, 14, 1, 0},
      {"assign a tail", kAssignPart, 20, 7, 13, 0},
      {"assign a middle", kAssignPart, 20, 2, 5, 0},
      {"assign the whole", kAssignPart, 20, 0, 20, 0},
      {"insert a later part before itself", kInsertPart, 15, 10, 5, 0},
      {"insert a later part close before", kInsertPart, 15, 12, 3, 10},
      {"insert a part at its own place", kInsertPart, 15, 13, 2, 13},
      {"insert an earlier part after, grows", kInsertPart, 31, 0, 20, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (size_t i = 0; i < c.length; ++i) want.push_back(static_cast<char>('a' + i % 26));
    Text t(want.data(), want.size());
    switch (c.edit) {
      case kAppendAll:
        t.append(t);
        want.append(want);
        break;
      case kAppendPart:
        t.append(t.data() + c.pos, c.n);
        want.append(want, c.pos, c.n);
        break;
      case kAssignPart:
        t.assign(t.data() + c.pos, c.n);
        want = want.substr(c.pos, c.n);
        break;
      case kInsertPart:
        t.insert(c.at, t.data() + c.pos, c.n);
        want.insert(c.at, want, c.pos, c.n);
        break;
    }
    EXPECT_EQ(StdString(t), want);
    EXPECT_EQ(t.c_str()[t.size()], '\0');
  }
}

TEST(SmallText, FormatsLongerThanItsFirstBuffer) {
  std::string many(1000, 'z');
  Text t("<");
  t.appendf("%s|%d|%s", many.c_str(), 42, "end");
  EXPECT_EQ(StdString(t), "<" + many + "|42|end");
  EXPECT_EQ(StdString(TextFormat("%05d%c", 7, '!')), "00007!");
}

// The map holds what want holds, of the given keys, and nothing else.
void ExpectSame(TextMap<int>& map, const std::map<std::string, int>& want,
                const std::vector<std::string>& keys) {
  ASSERT_EQ(map.size(), want.size());
  for (const std::string& key : keys) {
    const int* found = map.find(TextOf(key));
    auto it = want.find(key);
    if (it == want.end()) {
      ASSERT_EQ(found, nullptr) << "an erased key is still found: " << key;
    } else {
      ASSERT_NE(found, nullptr) << "a key is lost: " << key;
      ASSERT_EQ(*found, it->second) << key;
    }
  }
  size_t seen = 0;
  map.forEach([&](const Text& key, int value) {
    ++seen;
    auto it = want.find(StdString(key));
    ASSERT_NE(it, want.end()) << StdString(key);
    EXPECT_EQ(value, it->second);
  });
  EXPECT_EQ(seen, want.size());
}

// Keys that share their first bytes, with NUL bytes and empty, inserted,
// erased and inserted again in an order of their own, the map beside a
// std::map after every step. With at most three quarters of the slots used,
// runs of neighbouring keys form, so erasing moves later keys of a run back
// into the hole: a key moved wrongly is no longer found.
TEST(SmallTextMap, FollowsAStandardMapUnderManyKeys) {
  std::vector<std::string> keys = {"", std::string("\0", 1), std::string("\0\0", 2)};
  for (int i = 0; i < 1500; ++i) {
    std::string key = "key" + std::to_string(i);
    if (i % 7 == 0) key.push_back('\0');
    if (i % 11 == 0) key += std::string("\0x", 2);
    keys.push_back(key);
  }
  TextMap<int> map;
  std::map<std::string, int> want;

  for (size_t i = 0; i < keys.size(); ++i) {
    Text key(keys[i].data(), keys[i].size());
    ASSERT_TRUE(map.insert(key, static_cast<int>(i)));
    want[keys[i]] = static_cast<int>(i);
    int* at = nullptr;
    ASSERT_FALSE(map.insert(key, -1, &at)) << "a second insert adds";
    ASSERT_EQ(*at, static_cast<int>(i)) << "a second insert replaces";
  }
  ExpectSame(map, want, keys);

  // Every third key, then every second of the rest, from the end.
  for (size_t i = 0; i < keys.size(); i += 3) {
    ASSERT_TRUE(map.erase(Text(keys[i].data(), keys[i].size())));
    want.erase(keys[i]);
  }
  ExpectSame(map, want, keys);
  for (size_t i = keys.size(); i-- > 0;) {
    if (i % 3 == 0 || i % 2 == 0) continue;
    ASSERT_TRUE(map.erase(Text(keys[i].data(), keys[i].size())));
    want.erase(keys[i]);
    ASSERT_FALSE(map.erase(Text(keys[i].data(), keys[i].size()))) << "erased twice";
  }
  ExpectSame(map, want, keys);

  for (size_t i = 0; i < keys.size(); i += 2) {
    Text key(keys[i].data(), keys[i].size());
    map[key] += 1000;
    want[keys[i]] += 1000;
  }
  ExpectSame(map, want, keys);

  for (const std::string& key : keys) {
    map.erase(TextOf(key));
    want.erase(key);
  }
  ExpectSame(map, want, keys);
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.insert(Text("again"), 1));
  EXPECT_EQ(*map.find("again"), 1);
}

// A table of sixteen slots nearly full, many times over with other keys:
// runs that wrap around its end are common there, and each key is erased
// in turn with the map checked after every erasure.
TEST(SmallTextMap, ErasesInRunsAcrossTheTablesEnd) {
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) keys.push_back("r" + std::to_string(round) + "/" + std::to_string(i));
    TextMap<int> map;
    std::map<std::string, int> want;
    for (size_t i = 0; i < keys.size(); ++i) {
      map.insert(Text(keys[i].data(), keys[i].size()), static_cast<int>(i));
      want[keys[i]] = static_cast<int>(i);
    }
    for (size_t step = 0; step < keys.size(); ++step) {
      const std::string& key = keys[(step * 5 + static_cast<size_t>(round)) % keys.size()];
      ASSERT_TRUE(map.erase(TextOf(key)));
      want.erase(key);
      ExpectSame(map, want, keys);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(SmallChain, ElementsNeverMove) {
  ASSERT_EQ(Counted::alive, 0);
  {
    Chain<Counted> chain;
    std::vector<const Counted*> places;
    for (int i = 0; i < 1000; ++i) {
      Counted& made = chain.emplace_back(i);
      places.push_back(&made);
      // Every element made so far is still where it was made.
      if (i % 64 == 63 || i == 999) {
        for (int j = 0; j <= i; ++j) {
          ASSERT_EQ(&chain[static_cast<size_t>(j)], places[static_cast<size_t>(j)]) << j;
          ASSERT_EQ(chain[static_cast<size_t>(j)].value, j);
        }
      }
    }
    EXPECT_EQ(chain.size(), 1000u);
    EXPECT_EQ(chain.back().value, 999);
    EXPECT_EQ(Counted::alive, 1000);
    chain.clear();
    EXPECT_EQ(Counted::alive, 0);
    chain.emplace_back(5);
    EXPECT_EQ(chain[0].value, 5);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(SmallList, TextsKeepTheirBytesAsTheListGrows) {
  List<Text> list;
  std::vector<std::string> want;
  for (int i = 0; i < 700; ++i) {
    std::string bytes =
        std::to_string(i) + std::string("\0", 1) + std::string(static_cast<size_t>(i % 40), 'q');
    list.emplace_back(bytes.data(), bytes.size());
    want.push_back(bytes);
    // At a full list, an element of its own as the new one.
    if (i % 100 == 7) {
      list.push_back(list[0]);
      want.push_back(want[0]);
      list.emplace_back(list.back());
      want.push_back(want.back());
    }
  }
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(StdString(list[i]), want[i]) << i;

  list.erase(3);
  want.erase(want.begin() + 3);
  List<Text> copy = list;
  list.resize(10);
  ASSERT_EQ(copy.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(StdString(copy[i]), want[i]) << i;
  ASSERT_EQ(list.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(StdString(list[i]), want[i]) << i;

  SmallSort(copy.data(), copy.size(), [](const Text& a, const Text& b) { return a < b; });
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(StdString(copy[i]), want[i]) << i;
}

TEST(SmallList, EndsEveryElementItMade) {
  ASSERT_EQ(Counted::alive, 0);
  {
    List<Counted> list;
    for (int i = 0; i < 300; ++i) list.emplace_back(i);
    EXPECT_EQ(Counted::alive, 300);
    list.erase(0);
    list.resize(100);
    EXPECT_EQ(Counted::alive, 100);
    EXPECT_EQ(list[0].value, 1);
    EXPECT_EQ(list[99].value, 100);
    List<Counted> moved = Move(list);
    EXPECT_EQ(Counted::alive, 100);
    EXPECT_TRUE(list.empty());
    list = moved;
    EXPECT_EQ(Counted::alive, 200);
  }
  EXPECT_EQ(Counted::alive, 0);
}

}  // namespace

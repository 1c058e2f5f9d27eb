// The small containers against the standard library's: texts that hold NUL
// bytes or parts of themselves, a hash map under many keys and erasures, a
// chain whose elements stay where they are, a list of texts as it grows;
// the one owner of an object, atomic values under threads, and the bounds a
// debug build checks.
#include "platform/small.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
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

// Moved into itself, a map keeps every entry; moved into another, it is
// empty and usable again.
TEST(SmallTextMap, MovedIntoItselfKeepsItsEntries) {
  TextMap<int> map;
  for (int i = 0; i < 40; ++i) map.insert(TextFormat("k%d", i), i);
  TextMap<int>& same = map;
  map = Move(same);
  ASSERT_EQ(map.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const int* at = map.find(TextFormat("k%d", i));
    ASSERT_NE(at, nullptr) << i;
    EXPECT_EQ(*at, i);
  }

  TextMap<int> other;
  other = Move(map);
  EXPECT_EQ(other.size(), 40u);
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find("k1"), nullptr);
  EXPECT_TRUE(map.insert(Text("again"), 7));
  EXPECT_EQ(*map.find("again"), 7);
}

// The object is ended exactly once, by whichever owner holds it last; a
// released one is the caller's.
TEST(SmallOwn, EndsItsObjectOnceWhereverItMoves) {
  ASSERT_EQ(Counted::alive, 0);
  {
    Own<Counted> a = MakeOwn<Counted>(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value, 1);
    EXPECT_EQ((*a).value, 1);
    EXPECT_EQ(Counted::alive, 1);

    Own<Counted> b = Move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(b->value, 1);
    EXPECT_EQ(Counted::alive, 1);

    // Taking another's object ends the one held before.
    Own<Counted> c = MakeOwn<Counted>(2);
    EXPECT_EQ(Counted::alive, 2);
    b = Move(c);
    EXPECT_EQ(Counted::alive, 1);
    EXPECT_EQ(b->value, 2);
    EXPECT_FALSE(c);

    Own<Counted>& same = b;
    b = Move(same);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value, 2);
    EXPECT_EQ(Counted::alive, 1);

    b.reset(SmallNew<Counted>(3));
    EXPECT_EQ(b->value, 3);
    EXPECT_EQ(Counted::alive, 1);
    Counted* loose = b.release();
    EXPECT_FALSE(b);
    EXPECT_EQ(Counted::alive, 1);
    SmallDelete(loose);
    EXPECT_EQ(Counted::alive, 0);

    b.reset(SmallNew<Counted>(4));
    b.reset();
    EXPECT_EQ(Counted::alive, 0);
    b.reset(SmallNew<Counted>(5));
    List<Own<Counted>> owners;
    owners.push_back(Move(b));
    for (int i = 0; i < 20; ++i) owners.push_back(MakeOwn<Counted>(i));
    EXPECT_EQ(Counted::alive, 21);
    EXPECT_EQ(owners[0]->value, 5);
  }
  EXPECT_EQ(Counted::alive, 0);
}

// Every operation answers the value before it where it says so, and
// additions from several threads at once all count.
TEST(SmallAtomic, AnswersAndCountsAsTheStandardOnes) {
  Atomic<int64_t> v(5);
  EXPECT_EQ(v.load(), 5);
  EXPECT_EQ(v.fetch_add(3), 5);
  EXPECT_EQ(v.fetch_sub(10), 8);
  EXPECT_EQ(v.load(__ATOMIC_ACQUIRE), -2);
  EXPECT_EQ(v.exchange(40), -2);
  EXPECT_EQ(static_cast<int64_t>(v), 40);
  v.store(7, __ATOMIC_RELEASE);
  EXPECT_EQ(v = 9, 9);
  EXPECT_EQ(v.load(), 9);
  Atomic<bool> flag;
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(flag.exchange(true));
  EXPECT_TRUE(flag);
  // The first to set a value keeps it; a later one learns what it found.
  Atomic<int> first{0};
  int expected = 0;
  EXPECT_TRUE(first.compare_exchange(&expected, 15));
  expected = 0;
  EXPECT_FALSE(first.compare_exchange(&expected, 2));
  EXPECT_EQ(expected, 15);
  EXPECT_EQ(first.load(), 15);

  constexpr int kThreads = 4, kEach = 100000;
  Atomic<size_t> count{0};
  Atomic<int> last{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&count, &last] {
      for (int i = 0; i < kEach; ++i) {
        count.fetch_add(2);
        count.fetch_sub(1);
        last.exchange(i);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(count.load(), static_cast<size_t>(kThreads) * kEach);
  EXPECT_EQ(last.load(), kEach - 1);
}

// A debug build stops at an index or end that is not there, where a
// release build would read or drop what happens to lie there (an erase
// past the end took the last element).
TEST(SmallBoundsDeathTest, DebugBuildsStopAtIndexesOutOfRange) {
#ifdef NDEBUG
  GTEST_SKIP() << "a release build checks no bounds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  List<int> list;
  list.push_back(1);
  list.push_back(2);
  EXPECT_DEATH(list.erase(2), "i < n_");
  EXPECT_DEATH(list[2], "i < n_");
  List<int> none;
  EXPECT_DEATH(none.back(), "n_ > 0");
  EXPECT_DEATH(none.pop_back(), "n_ > 0");
  Chain<int> chain;
  chain.emplace_back(1);
  EXPECT_DEATH(chain[1], "i < n_");
  Text text("ab");
  EXPECT_EQ(text[2], '\0') << "the terminator is there to read";
  EXPECT_DEATH(text[3], "i <= n_");
  EXPECT_DEATH(Text().back(), "n_ > 0");
  EXPECT_DEATH(text.insert(3, "x"), "pos <= n_");
  // Within its bounds, erase still drops the one element asked for.
  list.erase(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], 2);
#endif
}

}  // namespace

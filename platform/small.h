// Small containers over the C library alone, for the code a disk archive
// carries: that program links no C++ runtime (no exceptions, no RTTI, no
// operator new), so what it keeps lives in these. Memory comes from malloc;
// running out of it ends the process (SmallAlloc), as nothing here can
// report it. Indexes and ends are checked by asserts in a debug build; a
// release build (NDEBUG) leaves them to the caller.
//
//   Text          a growable byte string, always terminated, that may hold
//                 NUL bytes (size() counts them)
//   List<T>       a growable array; elements move when it grows
//   Chain<T>      a growable sequence whose elements never move
//   TextMap<V>    a hash map from Text to V
//   Atomic<T>     a value read and written atomically
//   Own<T>        the one owner of an object made with SmallNew
#pragma once

#include <assert.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Placement of an object in memory got elsewhere, without <new>.
struct SmallPlace {};
inline void* operator new(size_t, SmallPlace, void* where) noexcept { return where; }
inline void operator delete(void*, SmallPlace, void*) noexcept {}

template <class T>
struct SmallBare {
  using type = T;
};
template <class T>
struct SmallBare<T&> {
  using type = T;
};
template <class T>
struct SmallBare<T&&> {
  using type = T;
};
template <class T>
constexpr typename SmallBare<T>::type&& Move(T&& v) noexcept {
  return static_cast<typename SmallBare<T>::type&&>(v);
}
template <class T>
constexpr T&& Forward(typename SmallBare<T>::type& v) noexcept {
  return static_cast<T&&>(v);
}
template <class T>
constexpr T&& Forward(typename SmallBare<T>::type&& v) noexcept {
  return static_cast<T&&>(v);
}
template <class T>
void Swap(T& a, T& b) noexcept {
  T t = Move(a);
  a = Move(b);
  b = Move(t);
}

// malloc and realloc that never answer null: without memory the process
// ends with a line on standard error.
__attribute__((returns_nonnull, malloc)) void* SmallAlloc(size_t n);
__attribute__((returns_nonnull)) void* SmallRealloc(void* p, size_t n);
// Ends the process: a size beyond what memory can hold.
[[noreturn]] void SmallTooLarge(size_t n);
// A program's last word before running out of memory ends it: called with
// the size that could not be had, after the line on standard error; one
// that returns lets the process abort. nullptr: none.
void SmallOnOutOfMemory(void (*handler)(size_t n));

// An object on the heap, made and ended without operator new and delete.
template <class T, class... Args>
T* SmallNew(Args&&... args) {
  return new (SmallPlace{}, SmallAlloc(sizeof(T))) T(Forward<Args>(args)...);
}
template <class T>
void SmallDelete(T* p) {
  if (p == nullptr) return;
  p->~T();
  free(p);
}

// --- Text --------------------------------------------------------------------

class Text {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  static constexpr size_t kMaxSize = static_cast<size_t>(PTRDIFF_MAX) / 2;

  Text() = default;
  Text(const char* s) { append(s); }  // NOLINT: a literal is a Text
  Text(const char* s, size_t n) { append(s, n); }
  Text(size_t n, char c) { resize(n, c); }
  Text(const Text& o) { append(o.data(), o.size()); }
  Text(Text&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  ~Text() { free(p_); }
  Text& operator=(const Text& o) {
    if (this != &o) assign(o.data(), o.size());
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      free(p_);
      p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
      o.p_ = nullptr, o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  Text& operator=(const char* s) { return assign(s, strlen(s)); }

  const char* c_str() const { return p_ != nullptr ? p_ : ""; }
  const char* data() const { return c_str(); }
  char* data() { return p_ != nullptr ? p_ : empty_; }
  size_t size() const { return n_; }
  size_t length() const { return n_; }
  bool empty() const { return n_ == 0; }
  // The terminator at size() may be read.
  char operator[](size_t i) const {
    assert(i <= n_);
    return c_str()[i];
  }
  char& operator[](size_t i) {
    assert(i <= n_);
    return data()[i];
  }
  char front() const {
    assert(n_ > 0);
    return c_str()[0];
  }
  char back() const {
    assert(n_ > 0);
    return c_str()[n_ - 1];
  }
  const char* begin() const { return c_str(); }
  const char* end() const { return c_str() + n_; }

  void clear() {
    n_ = 0;
    if (p_ != nullptr) p_[0] = '\0';
  }
  void reserve(size_t n) {
    if (n >= kMaxSize) SmallTooLarge(n);
    if (n + 1 <= cap_) return;
    size_t cap = cap_ < 16 ? 16 : cap_;
    while (cap < n + 1) cap *= 2;
    p_ = static_cast<char*>(SmallRealloc(p_, cap));
    cap_ = cap;
  }
  // Shortens, or lengthens with c.
  void resize(size_t n, char c = '\0') {
    reserve(n);
    if (n > n_) memset(p_ + n_, c, n - n_);
    n_ = n;
    if (p_ != nullptr) p_[n_] = '\0';
  }
  Text& assign(const char* s, size_t n) {
    if (p_ != nullptr && s >= p_ && s < p_ + n_) {  // a part of itself
      memmove(p_, s, n);
      n_ = n;
      p_[n_] = '\0';
      return *this;
    }
    clear();
    return append(s, n);
  }
  Text& append(const char* s, size_t n) {
    if (n == 0) return *this;
    if (n >= kMaxSize - n_) SmallTooLarge(n);
    // A part of itself moves as it grows: found by its place, taken before.
    uintptr_t from = reinterpret_cast<uintptr_t>(s), own = reinterpret_cast<uintptr_t>(p_);
    if (p_ != nullptr && from >= own && from < own + n_) {
      size_t at = from - own;
      reserve(n_ + n);
      memmove(p_ + n_, p_ + at, n);
    } else {
      reserve(n_ + n);
      memcpy(p_ + n_, s, n);
    }
    n_ += n;
    p_[n_] = '\0';
    return *this;
  }
  Text& append(const char* s) { return append(s, strlen(s)); }
  Text& append(const Text& t) { return append(t.data(), t.size()); }
  Text& append(size_t n, char c) {
    resize(n_ + n, c);
    return *this;
  }
  void push_back(char c) { append(&c, 1); }
  void pop_back() {
    assert(n_ > 0);
    resize(n_ - 1);
  }
  Text& operator+=(const Text& t) { return append(t); }
  Text& operator+=(const char* s) { return append(s); }
  Text& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // Adds printf's text of the arguments.
  __attribute__((format(printf, 2, 3))) Text& appendf(const char* format, ...);
  Text& vappendf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Drops n bytes from pos (to the end by default).
  Text& erase(size_t pos, size_t n = npos) {
    if (pos >= n_) return *this;
    if (n > n_ - pos) n = n_ - pos;
    memmove(p_ + pos, p_ + pos + n, n_ - pos - n + 1);
    n_ -= n;
    return *this;
  }
  Text& insert(size_t pos, const char* s, size_t n) {
    assert(pos <= n_);
    // s may be a part of this text: the result is made apart.
    Text made;
    made.reserve(n_ + n);
    made.append(c_str(), pos).append(s, n).append(c_str() + pos, n_ - pos);
    return *this = Move(made);
  }
  Text& insert(size_t pos, const char* s) { return insert(pos, s, strlen(s)); }

  Text substr(size_t pos, size_t n = npos) const {
    if (pos > n_) pos = n_;
    if (n > n_ - pos) n = n_ - pos;
    return Text(c_str() + pos, n);
  }
  size_t find(char c, size_t from = 0) const {
    for (size_t i = from; i < n_; ++i)
      if (p_[i] == c) return i;
    return npos;
  }
  size_t find(const char* s, size_t from = 0) const {
    size_t m = strlen(s);
    for (size_t i = from; i + m <= n_; ++i)
      if (memcmp(p_ + i, s, m) == 0) return i;
    return npos;
  }
  size_t rfind(char c, size_t from = npos) const {
    if (n_ == 0) return npos;
    for (size_t i = from < n_ ? from + 1 : n_; i-- > 0;)
      if (p_[i] == c) return i;
    return npos;
  }
  // The first or last byte that is one of set.
  size_t find_first_of(const char* set, size_t from = 0) const {
    for (size_t i = from; i < n_; ++i)
      if (p_[i] != '\0' && strchr(set, p_[i]) != nullptr) return i;
    return npos;
  }
  size_t find_last_of(const char* set) const {
    for (size_t i = n_; i-- > 0;)
      if (p_[i] != '\0' && strchr(set, p_[i]) != nullptr) return i;
    return npos;
  }
  bool starts_with(const char* s) const {
    size_t m = strlen(s);
    return m <= n_ && memcmp(c_str(), s, m) == 0;
  }
  bool ends_with(const char* s) const {
    size_t m = strlen(s);
    return m <= n_ && memcmp(c_str() + n_ - m, s, m) == 0;
  }
  // Byte order, as memcmp (a prefix first).
  int compare(const Text& o) const {
    size_t m = n_ < o.n_ ? n_ : o.n_;
    int c = m == 0 ? 0 : memcmp(c_str(), o.c_str(), m);
    if (c != 0) return c;
    return n_ < o.n_ ? -1 : n_ > o.n_ ? 1 : 0;
  }

  friend bool operator==(const Text& a, const Text& b) {
    return a.n_ == b.n_ && (a.n_ == 0 || memcmp(a.p_, b.p_, a.n_) == 0);
  }
  friend bool operator==(const Text& a, const char* b) {
    return strlen(b) == a.n_ && memcmp(a.c_str(), b, a.n_) == 0;
  }
  friend bool operator<(const Text& a, const Text& b) { return a.compare(b) < 0; }
  friend Text operator+(const Text& a, const Text& b) {
    Text t;
    t.reserve(a.size() + b.size());
    return Move(t.append(a).append(b));
  }
  friend Text operator+(const Text& a, const char* b) {
    Text t(a);
    return Move(t.append(b));
  }
  friend Text operator+(const char* a, const Text& b) {
    Text t(a);
    return Move(t.append(b));
  }
  friend Text operator+(const Text& a, char c) {
    Text t(a);
    t.push_back(c);
    return t;
  }

 private:
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
  static char empty_[1];
};

// printf's text of the arguments.
__attribute__((format(printf, 1, 2))) Text TextFormat(const char* format, ...);

// FNV-1a over the bytes.
inline uint64_t TextHash(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h;
}

// --- List --------------------------------------------------------------------

template <class T>
class List {
 public:
  List() = default;
  List(const List& o) {
    reserve(o.n_);
    for (size_t i = 0; i < o.n_; ++i) push_back(o.p_[i]);
  }
  List(List&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  ~List() {
    clear();
    free(p_);
  }
  List& operator=(const List& o) {
    if (this != &o) {
      clear();
      reserve(o.n_);
      for (size_t i = 0; i < o.n_; ++i) push_back(o.p_[i]);
    }
    return *this;
  }
  List& operator=(List&& o) noexcept {
    if (this != &o) {
      clear();
      free(p_);
      p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
      o.p_ = nullptr, o.n_ = o.cap_ = 0;
    }
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  const T* data() const { return p_; }
  T& operator[](size_t i) {
    assert(i < n_);
    return p_[i];
  }
  const T& operator[](size_t i) const {
    assert(i < n_);
    return p_[i];
  }
  T& back() {
    assert(n_ > 0);
    return p_[n_ - 1];
  }
  const T& back() const {
    assert(n_ > 0);
    return p_[n_ - 1];
  }
  T& front() {
    assert(n_ > 0);
    return p_[0];
  }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

  void reserve(size_t n) {
    if (n <= cap_) return;
    size_t cap = cap_ < 8 ? 8 : cap_;
    while (cap < n) cap *= 2;
    T* p = static_cast<T*>(SmallAlloc(cap * sizeof(T)));
    for (size_t i = 0; i < n_; ++i) {
      new (SmallPlace{}, p + i) T(Move(p_[i]));
      p_[i].~T();
    }
    free(p_);
    p_ = p;
    cap_ = cap;
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (n_ == cap_) {
      // The arguments may be an element of this list: make it before growing.
      T made(Forward<Args>(args)...);
      reserve(n_ + 1);
      new (SmallPlace{}, p_ + n_) T(Move(made));
    } else {
      new (SmallPlace{}, p_ + n_) T(Forward<Args>(args)...);
    }
    return p_[n_++];
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(Move(v)); }
  void pop_back() {
    assert(n_ > 0);
    p_[--n_].~T();
  }
  // Shortens, or lengthens with default-made elements.
  void resize(size_t n) {
    while (n_ > n) pop_back();
    reserve(n);
    while (n_ < n) emplace_back();
  }
  void clear() {
    while (n_ > 0) pop_back();
  }
  // Drops element i; the ones behind it move up.
  void erase(size_t i) {
    assert(i < n_);
    for (size_t j = i; j + 1 < n_; ++j) p_[j] = Move(p_[j + 1]);
    pop_back();
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
};

// --- Chain -------------------------------------------------------------------

// Elements live in blocks of 64 that never move: a pointer to one stays
// good until the chain ends. Only the end grows.
template <class T>
class Chain {
 public:
  Chain() = default;
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;
  ~Chain() { clear(); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](size_t i) {
    assert(i < n_);
    return blocks_[i / kBlock][i % kBlock];
  }
  const T& operator[](size_t i) const {
    assert(i < n_);
    return blocks_[i / kBlock][i % kBlock];
  }
  T& back() {
    assert(n_ > 0);
    return (*this)[n_ - 1];
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (n_ % kBlock == 0) blocks_.push_back(static_cast<T*>(SmallAlloc(kBlock * sizeof(T))));
    T* at = blocks_.back() + n_ % kBlock;
    new (SmallPlace{}, at) T(Forward<Args>(args)...);
    ++n_;
    return *at;
  }
  void clear() {
    for (; n_ > 0; --n_) (*this)[n_ - 1].~T();
    for (T* b : blocks_) free(b);
    blocks_.clear();
  }

 private:
  static constexpr size_t kBlock = 64;
  List<T*> blocks_;
  size_t n_ = 0;
};

// --- TextMap -----------------------------------------------------------------

// Open addressing with linear probing; keys are copied in.
template <class V>
class TextMap {
 public:
  struct Slot {
    Text key;
    V value;
  };

  TextMap() = default;
  TextMap(const TextMap&) = delete;
  TextMap& operator=(const TextMap&) = delete;
  TextMap(TextMap&& o) noexcept : slots_(Move(o.slots_)), used_(Move(o.used_)), n_(o.n_) { o.n_ = 0; }
  TextMap& operator=(TextMap&& o) noexcept {
    if (this != &o) {
      slots_ = Move(o.slots_);
      used_ = Move(o.used_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

  V* find(const char* key, size_t n) {
    if (n_ == 0) return nullptr;
    size_t i = At(key, n);
    return used_[i] ? &slots_[i].value : nullptr;
  }
  const V* find(const char* key, size_t n) const { return const_cast<TextMap*>(this)->find(key, n); }
  V* find(const Text& key) { return find(key.data(), key.size()); }
  const V* find(const Text& key) const { return find(key.data(), key.size()); }
  V* find(const char* key) { return find(key, strlen(key)); }
  bool contains(const Text& key) const { return find(key) != nullptr; }

  // Adds key with value unless it is there. True when it was added; *at
  // (when given) points at the value kept either way.
  bool insert(const Text& key, V value, V** at = nullptr) {
    Grow();
    size_t i = At(key.data(), key.size());
    bool added = !used_[i];
    if (added) {
      slots_[i].key = key;
      slots_[i].value = Move(value);
      used_[i] = 1;
      ++n_;
    }
    if (at != nullptr) *at = &slots_[i].value;
    return added;
  }
  // The value of key, added default-made when missing.
  V& operator[](const Text& key) {
    V* at = nullptr;
    insert(key, V(), &at);
    return *at;
  }
  // Drops key; true when it was there.
  bool erase(const Text& key) {
    if (n_ == 0) return false;
    size_t i = At(key.data(), key.size());
    if (!used_[i]) return false;
    // Backward shift: later keys of the run move into the hole.
    size_t mask = slots_.size() - 1;
    for (size_t j = (i + 1) & mask; used_[j]; j = (j + 1) & mask) {
      size_t home = TextHash(slots_[j].key.data(), slots_[j].key.size()) & mask;
      // j stays when its home lies cyclically in (i, j].
      bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i].key = Move(slots_[j].key);
      slots_[i].value = Move(slots_[j].value);
      i = j;
    }
    used_[i] = 0;
    slots_[i].key = Text();
    slots_[i].value = V();
    --n_;
    return true;
  }
  void clear() {
    slots_.clear();
    used_.clear();
    n_ = 0;
  }
  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void forEach(F f) {
    for (size_t i = 0; i < slots_.size(); ++i)
      if (used_[i]) f(static_cast<const Text&>(slots_[i].key), slots_[i].value);
  }

 private:
  // Where key is, or the empty slot where it would go.
  size_t At(const char* key, size_t n) const {
    size_t mask = slots_.size() - 1;
    size_t i = TextHash(key, n) & mask;
    while (used_[i] && !(slots_[i].key.size() == n && memcmp(slots_[i].key.data(), key, n) == 0))
      i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    if ((n_ + 1) * 4 <= slots_.size() * 3) return;  // at most three quarters full
    List<Slot> old = Move(slots_);
    List<unsigned char> oldUsed = Move(used_);
    size_t size = old.size() == 0 ? 16 : old.size() * 2;
    slots_.resize(size);
    used_.resize(size);
    for (size_t i = 0; i < size; ++i) used_[i] = 0;
    for (size_t i = 0; i < old.size(); ++i) {
      if (!oldUsed[i]) continue;
      size_t at = At(old[i].key.data(), old[i].key.size());
      slots_[at].key = Move(old[i].key);
      slots_[at].value = Move(old[i].value);
      used_[at] = 1;
    }
  }

  List<Slot> slots_;
  List<unsigned char> used_;
  size_t n_ = 0;
};

// --- Atomic ------------------------------------------------------------------

// Sequentially consistent unless an order is given (the __ATOMIC_ names).
template <class T>
class Atomic {
 public:
  constexpr Atomic() : v_() {}
  constexpr Atomic(T v) : v_(v) {}  // NOLINT: as std::atomic
  Atomic(const Atomic&) = delete;
  Atomic& operator=(const Atomic&) = delete;
  T load(int order = __ATOMIC_SEQ_CST) const { return __atomic_load_n(&v_, order); }
  void store(T v, int order = __ATOMIC_SEQ_CST) { __atomic_store_n(&v_, v, order); }
  T exchange(T v, int order = __ATOMIC_SEQ_CST) { return __atomic_exchange_n(&v_, v, order); }
  // The value before.
  T fetch_add(T d, int order = __ATOMIC_SEQ_CST) { return __atomic_fetch_add(&v_, d, order); }
  T fetch_sub(T d, int order = __ATOMIC_SEQ_CST) { return __atomic_fetch_sub(&v_, d, order); }
  // Sets desired where the value is *expected, else puts the value in *expected.
  bool compare_exchange(T* expected, T desired, int order = __ATOMIC_SEQ_CST) {
    return __atomic_compare_exchange_n(&v_, expected, desired, false, order, __ATOMIC_SEQ_CST);
  }
  operator T() const { return load(); }  // NOLINT: as std::atomic
  T operator=(T v) {
    store(v);
    return v;
  }

 private:
  T v_;
};

// --- Own ---------------------------------------------------------------------

template <class T>
class Own {
 public:
  Own() = default;
  explicit Own(T* p) : p_(p) {}
  Own(const Own&) = delete;
  Own& operator=(const Own&) = delete;
  Own(Own&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Own& operator=(Own&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Own() { SmallDelete(p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    T* old = p_;
    p_ = p;
    SmallDelete(old);
  }

 private:
  T* p_ = nullptr;
};
template <class T, class... Args>
Own<T> MakeOwn(Args&&... args) {
  return Own<T>(SmallNew<T>(Forward<Args>(args)...));
}

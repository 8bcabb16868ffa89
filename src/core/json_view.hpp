// Read-only views of a parsed JSON value, one over nlohmann::json and one over the document the
// fast parser (simdjson) builds, with the same small interface, so that one decoder serves both
// the fast reader and the general one. A view answers exactly as nlohmann::json would for the
// same text: an object member that occurs twice reads as its last occurrence, integers are
// integers whatever their sign, and generic values are written compact with their members sorted
// by name (byte order), strings and numbers spelled as nlohmann::json::dump spells them.
#pragma once

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace palisk::json {

using Json = nlohmann::json;

// ---------------------------------------------------------------- writing

namespace detail {

inline std::uint64_t load8(const char* s) {
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  return w;
}
inline std::uint32_t load4(const char* s) {
  std::uint32_t w;
  std::memcpy(&w, s, 4);
  return w;
}

// Copies n bytes; up to 16 of them without a call, as two words (or halves) that may overlap.
inline void copy_bytes(char* d, const char* s, std::size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::uint64_t a = load8(s), b = load8(s + n - 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a = load4(s), b = load4(s + n - 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

// Nonzero when a byte of the word needs an escape in a JSON string: a control, a quote, a
// backslash.
inline std::uint64_t needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w - ones * 0x20) & ~w & highs) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'));
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes that needs an escape (bit i: byte i).
inline unsigned escape_mask16(__m128i v) {
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);  // unsigned v <= 0x1f
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
// Whether none of the 16 bytes needs an escape.
inline bool clean16(__m128i v) { return escape_mask16(v) == 0; }
#endif

// How many bytes at the start of p[0, n) surely need no escape: n when none does; otherwise a
// place at or before the first that does. Reads nothing outside p[0, n).
inline std::size_t clean_prefix(const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 < n; i += 16)
      if (!clean16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)))) return i;
    return clean16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) ? n : i;
  }
  if (n >= 8) {
    __m128i both = _mm_set_epi64x(static_cast<long long>(load8(p + n - 8)), static_cast<long long>(load8(p)));
    return clean16(both) ? n : 0;
  }
#else
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8)
      if (needs_escape(load8(p + i))) return i;
    return needs_escape(load8(p + n - 8)) ? i : n;
  }
#endif
  if (n >= 4) return needs_escape(load4(p) | std::uint64_t{load4(p + n - 4)} << 32) ? 0 : n;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

// write_string's way for a string with something to escape, or for any string into a
// std::string, from `i` (the bytes before it need none): out of line, so that the common way
// stays small.
template <class O>
[[gnu::noinline]] void write_escaped(O& out, std::string_view s, std::size_t i) {
  static constexpr char hex[] = "0123456789abcdef";
  const std::size_t n = s.size();
  const char* p = s.data();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(p + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

}  // namespace detail

// The decoders' output: a growable buffer whose appends skip std::string's per-call checks and
// copy short pieces inline. Used by one thread at a time.
class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  std::size_t capacity() const { return cap_; }
  std::string_view view() const { return {p_.get(), n_}; }
  void clear() { n_ = 0; }
  // Lets the storage go.
  void release() {
    p_.reset();
    n_ = cap_ = 0;
  }

  void push_back(char c) {
    room(1)[0] = c;
    ++n_;
  }
  void append(const char* s, std::size_t n) {
    detail::copy_bytes(room(n), s, n);
    n_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  Out& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  // Room for `n` more bytes, where they go; commit() then counts what was written there.
  char* room(std::size_t n) {
    if (cap_ - n_ < n) grow(n);
    return p_.get() + n_;
  }
  void commit(std::size_t n) { n_ += n; }

 private:
  // Out of line, so that the appends stay small enough to be inlined.
  [[gnu::noinline]] void grow(std::size_t n) {
    std::size_t cap = std::max<std::size_t>({cap_ * 2, n_ + n, 256});
    std::unique_ptr<char[]> p(new char[cap]);
    if (n_) std::memcpy(p.get(), p_.get(), n_);
    p_ = std::move(p);
    cap_ = cap;
  }

  std::unique_ptr<char[]> p_;
  std::size_t n_ = 0;
  std::size_t cap_ = 0;
};

// A string as nlohmann::json::dump writes it (no ASCII escaping): quotes, backslashes and control
// characters escaped, \u00xx in lower-case hex for the controls without a short form. Into a
// std::string or an Out.
template <class O>
inline void write_string(O& out, std::string_view s) {
  const std::size_t n = s.size();
  const char* p = s.data();
  std::size_t i = detail::clean_prefix(p, n);
  // Nothing to escape, the common case: the quoted string written at once into the decoders'
  // buffer.
  if constexpr (std::is_same_v<O, Out>) {
    if (i == n) {
      char* d = out.room(n + 2);
      d[0] = '"';
      detail::copy_bytes(d + 1, p, n);
      d[n + 1] = '"';
      out.commit(n + 2);
      return;
    }
  }
  detail::write_escaped(out, s, i);
}

// Equality of two short keys, the lengths first, then the bytes a word at a time: words that
// may overlap, so that nothing past either key is read.
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  using detail::load4, detail::load8;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(p + i) != load8(q + i)) return false;
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

template <class O, class Int>
void write_int(O& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

namespace detail {
// The most a double takes written: a sign, 17 digits, a point and an exponent, or a sign, "0.",
// three zeros and 17 digits.
inline constexpr std::size_t kDoubleRoom = 32;
// Writes a finite double at `to` (kDoubleRoom bytes of room) as nlohmann::json::dump writes it;
// returns the end. In json_view.cpp.
char* write_finite_double(char* to, double v);
// A string element's text. In json_view.cpp, where the parser's accessor is inlined: the
// decoders' units are too large for the compiler to inline it at each of their many uses, and
// its result comes back through memory, this one's in registers.
std::string_view string_of(simdjson::dom::element e);
}  // namespace detail

// A double as nlohmann::json::dump writes it, byte for byte (null when not finite), without
// building a value and a serializer for it.
template <class O>
void write_double(O& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  if constexpr (std::is_same_v<O, Out>) {
    char* p = out.room(detail::kDoubleRoom);
    out.commit(static_cast<std::size_t>(detail::write_finite_double(p, v) - p));
  } else {
    char buf[detail::kDoubleRoom];
    out.append(buf, static_cast<std::size_t>(detail::write_finite_double(buf, v) - buf));
  }
}

// ---------------------------------------------------------------- the nlohmann view

class NView {
 public:
  NView() = default;
  explicit NView(const Json& j) : j_(&j) {}

  bool is_object() const { return j_->is_object(); }
  bool is_array() const { return j_->is_array(); }
  bool is_string() const { return j_->is_string(); }
  bool is_null() const { return j_->is_null(); }
  bool is_bool() const { return j_->is_boolean(); }
  bool is_number() const { return j_->is_number(); }
  [[gnu::always_inline]] bool is_integer() const { return j_->is_number_integer(); }
  // An integer that is not negative.
  bool as_u64(std::uint64_t& out) const {
    if (j_->is_number_unsigned()) {
      out = j_->get<std::uint64_t>();
      return true;
    }
    if (j_->is_number_integer() && j_->get<std::int64_t>() >= 0) {
      out = static_cast<std::uint64_t>(j_->get<std::int64_t>());
      return true;
    }
    return false;
  }
  std::string_view str() const { return j_->get_ref<const std::string&>(); }
  bool boolean() const { return j_->get<bool>(); }
  double number() const { return j_->get<double>(); }

  // The member `key` of an object (absent: nullopt).
  std::optional<NView> find(std::string_view key) const {
    auto it = j_->find(key);
    if (it == j_->end()) return std::nullopt;
    return NView(*it);
  }
  template <class F>
  void each(F&& f) const {
    for (const auto& x : *j_) f(NView(x));
  }
  // The first element of a non-empty array.
  std::optional<NView> front() const {
    if (j_->empty()) return std::nullopt;
    return NView(j_->front());
  }
  // Members in name order, each name once.
  template <class F>
  void members(F&& f) const {
    for (auto it = j_->begin(); it != j_->end(); ++it) f(std::string_view(it.key()), NView(it.value()));
  }
  template <class O>
  void write_number(O& out) const {
    out += j_->dump();
  }

  const Json& json() const { return *j_; }

  // An object's members, for lookups by name (nlohmann::json keeps them indexed already).
  class Fields {
   public:
    using View = NView;
    explicit Fields(const NView& v) : j_(v.j_) {}
    std::optional<NView> find(std::string_view key) const { return NView(*j_).find(key); }

   private:
    const Json* j_;
  };

 private:
  const Json* j_ = nullptr;
};

// ---------------------------------------------------------------- the simdjson view

// A value of a document the fast parser (simdjson's DOM) made, read through the parser's public
// interface: an element, its type, its string or number, an object's or array's iteration. The
// numbers are those the parser read (a 64-bit integer, signed or not, or a double), so that they
// are written back as the general way writes the same value. The document must outlive the view
// and not be parsed into again while the view is used.
class SView {
 public:
  SView() = default;
  // A value of the document, as the parser hands it out (a document's root: what parse() gave).
  explicit SView(simdjson::dom::element e) : e_(e) {}

  [[gnu::always_inline]] bool is_object() const { return type() == Type::OBJECT; }
  [[gnu::always_inline]] bool is_array() const { return type() == Type::ARRAY; }
  [[gnu::always_inline]] bool is_string() const { return type() == Type::STRING; }
  [[gnu::always_inline]] bool is_null() const { return type() == Type::NULL_VALUE; }
  [[gnu::always_inline]] bool is_bool() const { return type() == Type::BOOL; }
  [[gnu::always_inline]] bool is_number() const {
    Type t = type();
    return t == Type::INT64 || t == Type::UINT64 || t == Type::DOUBLE;
  }
  [[gnu::always_inline]] bool is_integer() const {
    Type t = type();
    return t == Type::INT64 || t == Type::UINT64;
  }
  // An integer that is not negative (the parser's reading refuses a negative one and a double).
  [[gnu::always_inline, gnu::flatten]] bool as_u64(std::uint64_t& out) const {
    return e_.get_uint64().get(out) == simdjson::SUCCESS;
  }
  [[gnu::always_inline]] std::string_view str() const { return detail::string_of(e_); }
  [[gnu::always_inline, gnu::flatten]] bool boolean() const {
    bool b = false;
    return e_.get_bool().get(b) == simdjson::SUCCESS && b;
  }
  // The value as a double (an integer converted as nlohmann::json converts it).
  [[gnu::always_inline, gnu::flatten]] double number() const { return e_.get_double().value_unsafe(); }

  std::optional<SView> find(std::string_view key) const {
    std::optional<SView> found;
    each_member([&](std::string_view k, const SView& v) {
      if (same_key(k, key)) found = v;  // the last occurrence wins
    });
    return found;
  }
  template <class F>
  void each(F&& f) const {
    simdjson::dom::array a = e_.get_array().value_unsafe();
    for (simdjson::dom::element x : a) f(SView(x));
  }
  std::optional<SView> front() const {
    simdjson::dom::array a = e_.get_array().value_unsafe();
    auto it = a.begin();
    if (it != a.end()) return SView(*it);
    return std::nullopt;
  }
  template <class F>
  void members(F&& f) const {
    Fields(*this).in_name_order(std::forward<F>(f));
  }
  // An object's members as they come, each occurrence of a name.
  template <class F>
  void each_member(F&& f) const {
    simdjson::dom::object o = e_.get_object().value_unsafe();
    for (auto it = o.begin(), end = o.end(); it != end; ++it) f(it.key(), SView(it.value()));
  }
  template <class O>
  void write_number(O& out) const {
    switch (type()) {
      case Type::INT64: write_int(out, e_.get_int64().value_unsafe()); break;
      case Type::UINT64: write_int(out, e_.get_uint64().value_unsafe()); break;
      default: write_double(out, e_.get_double().value_unsafe()); break;
    }
  }

  // An object's members read once, for many lookups by name: each lookup then compares names in
  // a small table instead of walking the parsed document again. The last occurrence of a name
  // wins, as for find().
  class Fields {
   public:
    using View = SView;
    explicit Fields(const SView& v) {
      v.each_member([&](std::string_view k, const SView& value) {
        Field f{k.data(), static_cast<std::uint32_t>(k.size()), value.e_};
        if (n_ < kInline) {
          inline_[n_] = f;
        } else {
          if (more_.empty()) more_.assign(inline_, inline_ + kInline);
          more_.push_back(f);
        }
        ++n_;
      });
    }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    [[gnu::always_inline]] std::optional<SView> find(std::string_view key) const {
      const Field* all = more_.empty() ? inline_ : more_.data();
      for (std::size_t i = n_; i-- > 0;)
        if (same_key(all[i].name(), key)) return SView(all[i].value);
      return std::nullopt;
    }
    // Calls f(name, value) for the members in name order, each name once (its last occurrence,
    // as for find()). Sorts the table in place, so it is the last use of it. A few members are
    // sorted by insertion where they lie, more with a stable sort; both keep equal names in their
    // order.
    template <class F>
    void in_name_order(F&& f) && {
      auto before = [](const Field& a, const Field& b) { return a.name() < b.name(); };
      Field* all = inline_;
      if (more_.empty()) {
        for (std::size_t i = 1; i < n_; ++i)
          for (std::size_t j = i; j > 0 && before(all[j], all[j - 1]); --j) std::swap(all[j], all[j - 1]);
      } else {
        std::stable_sort(more_.begin(), more_.end(), before);
        all = more_.data();
      }
      for (std::size_t i = 0; i < n_; ++i) {
        if (i + 1 < n_ && all[i + 1].name() == all[i].name()) continue;  // a later one wins
        f(all[i].name(), SView(all[i].value));
      }
    }

   private:
    struct Field {
      const char* key;
      std::uint32_t size;  // of the name
      simdjson::dom::element value;
      std::string_view name() const { return {key, size}; }
    };
    static constexpr std::size_t kInline = 16;
    union {
      Field inline_[kInline];  // the first n_ are set
    };
    std::vector<Field> more_;  // all of them, when there are more than fit inline
    std::size_t n_ = 0;
  };

 private:
  using Type = simdjson::dom::element_type;
  [[gnu::always_inline]] Type type() const { return e_.type(); }

  simdjson::dom::element e_;
};

// A generic value, compact, members sorted.
template <class O, class V>
void write_generic(O& out, const V& v) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    v.members([&](std::string_view k, const V& x) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      write_generic(out, x);
    });
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    v.each([&](const V& x) {
      if (!first) out.push_back(',');
      first = false;
      write_generic(out, x);
    });
    out.push_back(']');
  } else if (v.is_string()) {
    write_string(out, v.str());
  } else if (v.is_number()) {
    v.write_number(out);
  } else if (v.is_bool()) {
    out += v.boolean() ? "true" : "false";
  } else {
    out += "null";
  }
}

// A value written compact, members sorted.
template <class V>
std::string compact(const V& v) {
  std::string out;
  write_generic(out, v);
  return out;
}

}  // namespace palisk::json

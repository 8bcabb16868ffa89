// The views' writer of doubles (json_view.hpp): a double spelled byte for byte as
// nlohmann::json::dump spells it, so that the fast way and the general way write the same text.
//
// The library takes the digits from Grisu2 (Loitsch, "Printing Floating-Point Numbers Quickly and
// Accurately with Integers", PLDI 2010) and lays them out like printf's %g with up to 15 digits
// before the point. Grisu2 gives digits that read back as the value, and the shortest such digits
// for nearly every double, but not for all: about one double in 700 comes out a digit longer, or
// with another last digit, than from a shortest-round-trip writer such as std::to_chars. So the
// digits are made here by the same algorithm with the same choices wherever they decide a digit:
// the powers of ten to 64 bits rounded to nearest, one every 8 decimal exponents from 10^-300, the
// one picked for a value's binary exponent, products rounded half up, the interval narrowed by a
// unit on each side, the last digit moved towards the value while that brings it closer.
#include "core/json_view.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace palisk::json::detail {
namespace {

// f * 2^e.
struct Fp {
  std::uint64_t f;
  int e;
};

// The upper 64 bits of the product, rounded to nearest (a tie up).
Fp times(Fp a, Fp b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a.f) * b.f;
  auto hi = static_cast<std::uint64_t>(p >> 64);
  return {hi + static_cast<std::uint64_t>((p >> 63) & 1), a.e + b.e + 64};
}

Fp normalized(Fp x) {
  int s = std::countl_zero(x.f);
  return {x.f << s, x.e - s};
}

// The products of the digit generation have their binary exponent in [kAlpha, kGamma]: the
// integral part then fits 32 bits and ten times the fraction fits 64.
constexpr int kAlpha = -60;
constexpr int kGamma = -32;

// The powers of ten the values are scaled by: 10^q for q = kFirstPower + kPowerStep * i.
constexpr int kFirstPower = -300;
constexpr int kPowerStep = 8;
constexpr int kPowerCount = 79;  // up to 10^324
// A step of 8 decimal exponents moves the binary exponent by at most 27 (8 log2 10 < 26.6), so
// one of the table's powers lands every value in the window.
static_assert(kGamma - kAlpha >= 27);

// A natural number of up to 1280 bits, in 32-bit limbs (least significant first): just what the
// table of powers takes, 5^324 and 2^K / 5^300.
class Big {
 public:
  // 2^bit.
  explicit Big(int bit) { limb_[static_cast<std::size_t>(bit / 32)] = 1u << (bit % 32); }
  void times(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limb_) {
      std::uint64_t x = std::uint64_t{l} * m + carry;
      l = static_cast<std::uint32_t>(x);
      carry = x >> 32;
    }
  }
  // The quotient, rounded down.
  void divide(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (std::size_t i = limb_.size(); i-- > 0;) {
      std::uint64_t x = rem << 32 | limb_[i];
      limb_[i] = static_cast<std::uint32_t>(x / d);
      rem = x % d;
    }
  }
  int top_bit() const {
    for (std::size_t i = limb_.size(); i-- > 0;)
      if (limb_[i]) return static_cast<int>(i * 32 + 31) - std::countl_zero(limb_[i]);
    return -1;
  }
  bool bit(int i) const {
    return i >= 0 && (limb_[static_cast<std::size_t>(i / 32)] >> (i % 32) & 1) != 0;
  }
  // The number rounded to its 64 most significant bits (no tie can occur for the powers of ten
  // made here: 5^q never has exactly 65 bits, and 1/5^q has no end in binary): f * 2^e.
  Fp rounded() const {
    int top = top_bit();
    std::uint64_t f = 0;
    for (int i = top; i > top - 64; --i) f = f << 1 | (bit(i) ? 1 : 0);
    int e = top - 63;
    if (bit(top - 64) && ++f == 0) {
      f = std::uint64_t{1} << 63;
      ++e;
    }
    return {f, e};
  }

 private:
  std::array<std::uint32_t, 40> limb_{};
};

constexpr std::uint32_t kFive13 = 1220703125;  // 5^13, the largest power of 5 in 32 bits

// 10^q to 64 bits, rounded to nearest: 5^q * 2^q, or 2^-q / 5^-q (from 2^K / 5^-q, with K large
// enough that the quotient keeps more than 65 bits).
Fp power_of_ten(int q) {
  if (q >= 0) {
    Big x(0);
    int n = q;
    for (; n >= 13; n -= 13) x.times(kFive13);
    for (; n > 0; --n) x.times(5);
    Fp r = x.rounded();
    return {r.f, r.e + q};
  }
  constexpr int K = 1000;  // 5^300 < 2^700
  Big x(K);
  int n = -q;
  for (; n >= 13; n -= 13) x.divide(kFive13);
  for (; n > 0; --n) x.divide(5);
  Fp r = x.rounded();
  return {r.f, r.e - K + q};
}

struct Powers {
  std::array<Fp, kPowerCount> at;
  Powers() {
    for (int i = 0; i < kPowerCount; ++i) at[static_cast<std::size_t>(i)] = power_of_ten(kFirstPower + kPowerStep * i);
  }
};

const Powers& powers() {
  static const Powers table;
  return table;
}

// The power of ten 10^q (returned with q) that brings a normalized value of binary exponent e
// into [kAlpha, kGamma]: the first of the table with q at least ceil((kAlpha - e - 1) * log10 2),
// log10 2 taken as 78913 / 2^18 (exact enough for every exponent a double has).
Fp scale_for(int e, int& q) {
  int x = kAlpha - e - 1;
  int k = x * 78913 / (1 << 18) + (x > 0 ? 1 : 0);  // division rounds towards zero: a ceiling for x < 0
  int i = (k - kFirstPower + kPowerStep - 1) / kPowerStep;
  q = kFirstPower + kPowerStep * i;
  return powers().at[static_cast<std::size_t>(i)];
}

int digit_count(std::uint32_t n, std::uint32_t& top) {
  int count = 1;
  top = 1;
  while (n / top >= 10) {
    top *= 10;
    ++count;
  }
  return count;
}

// Moves the last digit down while that takes the number closer to the value and keeps it in the
// interval. All in units of the interval's exponent: `delta` the interval's width, `dist` the
// distance from its top to the value, `rest` from its top to the number, `unit` the last digit's.
void towards_value(char* digits, int len, std::uint64_t dist, std::uint64_t delta, std::uint64_t rest,
                   std::uint64_t unit) {
  while (rest < dist && delta - rest >= unit && (rest + unit < dist || dist - rest > rest + unit - dist)) {
    --digits[len - 1];
    rest += unit;
  }
}

// The digits of a positive finite double: digits[0, len) times 10^exp.
void shortest_digits(double value, char* digits, int& len, int& exp) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  auto biased = static_cast<int>(bits >> 52);
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  Fp v = biased == 0 ? Fp{fraction, -1074} : Fp{fraction | std::uint64_t{1} << 52, biased - 1075};
  // The midpoints to the neighbours; the one below is nearer when the value is a power of two
  // (but not the smallest normal one).
  Fp upper = normalized({2 * v.f + 1, v.e - 1});
  Fp lower = fraction == 0 && biased > 1 ? Fp{4 * v.f - 1, v.e - 2} : Fp{2 * v.f - 1, v.e - 1};
  lower = {lower.f << (lower.e - upper.e), upper.e};

  int q;
  Fp c = scale_for(upper.e, q);
  Fp w = times(normalized(v), c);
  Fp lo = times(lower, c);
  Fp hi = times(upper, c);
  // Each product may be a unit off: the interval is narrowed by one at each end, so that all in
  // it reads back as the value.
  lo.f += 1;
  hi.f -= 1;
  exp = -q;
  len = 0;

  std::uint64_t delta = hi.f - lo.f;
  std::uint64_t dist = hi.f - w.f;
  const int shift = -hi.e;
  const std::uint64_t one = std::uint64_t{1} << shift;
  auto whole = static_cast<std::uint32_t>(hi.f >> shift);
  std::uint64_t part = hi.f & (one - 1);

  // The digits of the integral part of the interval's top, as long as the rest is outside the
  // interval.
  std::uint32_t unit;
  for (int n = digit_count(whole, unit); n > 0;) {
    digits[len++] = static_cast<char>('0' + whole / unit);
    whole %= unit;
    --n;
    std::uint64_t rest = (std::uint64_t{whole} << shift) + part;
    if (rest <= delta) {
      exp += n;
      towards_value(digits, len, dist, delta, rest, std::uint64_t{unit} << shift);
      return;
    }
    unit /= 10;
  }
  // Then those of the fraction.
  int m = 0;
  for (;;) {
    part *= 10;
    digits[len++] = static_cast<char>('0' + (part >> shift));
    part &= one - 1;
    ++m;
    delta *= 10;
    dist *= 10;
    if (part <= delta) break;
  }
  exp -= m;
  towards_value(digits, len, dist, delta, part, one);
}

char* write_exponent(char* p, int e) {
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  auto k = static_cast<unsigned>(e < 0 ? -e : e);
  if (k >= 100) {
    *p++ = static_cast<char>('0' + k / 100);
    k %= 100;
  }
  *p++ = static_cast<char>('0' + k / 10);  // at least two digits, as printf writes them
  *p++ = static_cast<char>('0' + k % 10);
  return p;
}

}  // namespace

std::string_view string_of(simdjson::dom::element e) { return e.get_string().value_unsafe(); }

char* write_finite_double(char* to, double v) {
  char* p = to;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  char d[20];
  int k, exp;
  shortest_digits(v, d, k, exp);
  // The value is d * 10^(n - k): n digits before the point.
  const int n = k + exp;
  constexpr int kMaxPoint = 15;  // the most digits written before the point
  constexpr int kMinPoint = -4;  // 0.000ddd is the smallest written without an exponent
  if (k <= n && n <= kMaxPoint) {  // ddd000.0
    std::memcpy(p, d, static_cast<std::size_t>(k));
    std::memset(p + k, '0', static_cast<std::size_t>(n - k));
    p += n;
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  if (0 < n && n <= kMaxPoint) {  // dd.ddd
    std::memcpy(p, d, static_cast<std::size_t>(n));
    p[n] = '.';
    std::memcpy(p + n + 1, d + n, static_cast<std::size_t>(k - n));
    return p + k + 1;
  }
  if (kMinPoint < n && n <= 0) {  // 0.000ddd
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', static_cast<std::size_t>(-n));
    std::memcpy(p + 2 - n, d, static_cast<std::size_t>(k));
    return p + 2 - n + k;
  }
  *p++ = d[0];  // d.ddde+XX
  if (k > 1) {
    *p++ = '.';
    std::memcpy(p, d + 1, static_cast<std::size_t>(k - 1));
    p += k - 1;
  }
  return write_exponent(p, n - 1);
}

}  // namespace palisk::json::detail

#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sodium.h>

#include "brisel-tools/src/panic.hpp"

namespace brisel::ed25519 {
namespace {

constexpr std::string_view kDom2Prefix = "SigEd25519 no Ed25519 collisions";

// The group order L, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Encoding of the neutral element (x = 0, y = 1).
constexpr Bytes32 kIdentity = {1};

void ensure_sodium_for_ph() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) panic("crypto", "sodium_init failed");
}

// S < L, compared from the most significant byte.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kOrder[i]) return true;
    if (s[i] > kOrder[i]) return false;
  }
  return false;
}

class Sha512 {
 public:
  Sha512() { crypto_hash_sha512_init(&state_); }
  ~Sha512() { sodium_memzero(&state_, sizeof state_); }
  Sha512& update(std::span<const std::uint8_t> data) {
    crypto_hash_sha512_update(&state_, data.data(), data.size());
    return *this;
  }
  Sha512& update(std::string_view text) {
    return update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  Bytes64 finish() {
    Bytes64 out;
    crypto_hash_sha512_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha512_state state_;
};

void update_dom2(Sha512& h, std::string_view context) {
  if (context.size() > 255) panic("crypto", "ed25519ph context longer than 255 bytes");
  const std::uint8_t flags[2] = {1, static_cast<std::uint8_t>(context.size())};
  h.update(kDom2Prefix).update(flags).update(context);
}

Bytes32 reduce(Bytes64 wide) {
  Bytes32 out;
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());
  return out;
}

// --- Variable-time curve arithmetic for verification (public inputs only) ---
//
// libsodium offers no double-scalar multiplication for a context-bound Ed25519ph, and composing
// [S]B and [k]A from its single multiplications costs two full constant-time ladders and two
// extra decompressions. Verification handles public data only, so one variable-time
// [S]B - [k]A over radix-2^51 field elements is enough.
namespace vartime {

using u64 = std::uint64_t;
// GCC and Clang on 64-bit targets (the products of two limbs need 128 bits).
__extension__ typedef unsigned __int128 u128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

// Limbs below 2^52 between operations (every result is carried).
struct Fe {
  u64 v[5];
};

inline u64 load64(const std::uint8_t* p) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

inline void carry(Fe& h) {
  u64 c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  c = h.v[4] >> 51, h.v[4] &= kMask51, h.v[0] += 19 * c;
}

inline Fe fe(u64 small) { return Fe{{small, 0, 0, 0, 0}}; }

// y modulo 2^255 (the top bit dropped); not reduced modulo p.
inline Fe fe_frombytes(const std::uint8_t* s) {
  return Fe{{load64(s) & kMask51, (load64(s + 6) >> 3) & kMask51, (load64(s + 12) >> 6) & kMask51,
             (load64(s + 19) >> 1) & kMask51, (load64(s + 24) >> 12) & kMask51}};
}

// The canonical encoding (fully reduced below p).
inline void fe_tobytes(std::uint8_t* out, Fe h) {
  carry(h);
  carry(h);
  // Now h < 2^255 + small; add 19 and look at bit 255 to decide whether h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  u64 c;
  c = h.v[0] >> 51, h.v[0] &= kMask51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= kMask51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= kMask51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= kMask51, h.v[4] += c;
  h.v[4] &= kMask51;
  const u64 w[4] = {h.v[0] | (h.v[1] << 51), (h.v[1] >> 13) | (h.v[2] << 38), (h.v[2] >> 26) | (h.v[3] << 25),
                    (h.v[3] >> 39) | (h.v[4] << 12)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<std::uint8_t>(w[i] >> (8 * j));
}

inline Fe operator+(const Fe& a, const Fe& b) {
  Fe h{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
  carry(h);
  return h;
}

// a + 4p - b: no limb goes below zero for b < 2^53.
inline Fe operator-(const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4, k4pi = 0x1FFFFFFFFFFFFC;
  Fe h{{a.v[0] + k4p0 - b.v[0], a.v[1] + k4pi - b.v[1], a.v[2] + k4pi - b.v[2], a.v[3] + k4pi - b.v[3],
        a.v[4] + k4pi - b.v[4]}};
  carry(h);
  return h;
}

inline Fe fe_neg(const Fe& a) { return fe(0) - a; }

inline Fe reduce_wide(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += static_cast<u64>(r0 >> 51);
  h.v[0] = static_cast<u64>(r0) & kMask51;
  r2 += static_cast<u64>(r1 >> 51);
  h.v[1] = static_cast<u64>(r1) & kMask51;
  r3 += static_cast<u64>(r2 >> 51);
  h.v[2] = static_cast<u64>(r2) & kMask51;
  r4 += static_cast<u64>(r3 >> 51);
  h.v[3] = static_cast<u64>(r3) & kMask51;
  const u128 top = (r4 >> 51) * 19;
  h.v[4] = static_cast<u64>(r4) & kMask51;
  const u128 low = static_cast<u128>(h.v[0]) + top;
  h.v[0] = static_cast<u64>(low) & kMask51;
  h.v[1] += static_cast<u64>(low >> 51);
  return h;
}

inline Fe operator*(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u128 r0 = m(a.v[0], b.v[0]) + m(a.v[1], b4) + m(a.v[2], b3) + m(a.v[3], b2) + m(a.v[4], b1);
  const u128 r1 = m(a.v[0], b.v[1]) + m(a.v[1], b.v[0]) + m(a.v[2], b4) + m(a.v[3], b3) + m(a.v[4], b2);
  const u128 r2 = m(a.v[0], b.v[2]) + m(a.v[1], b.v[1]) + m(a.v[2], b.v[0]) + m(a.v[3], b4) + m(a.v[4], b3);
  const u128 r3 = m(a.v[0], b.v[3]) + m(a.v[1], b.v[2]) + m(a.v[2], b.v[1]) + m(a.v[3], b.v[0]) + m(a.v[4], b4);
  const u128 r4 = m(a.v[0], b.v[4]) + m(a.v[1], b.v[3]) + m(a.v[2], b.v[2]) + m(a.v[3], b.v[1]) + m(a.v[4], b.v[0]);
  return reduce_wide(r0, r1, r2, r3, r4);
}

inline Fe fe_sq(const Fe& a) {
  auto m = [](u64 x, u64 y) { return static_cast<u128>(x) * y; };
  const u64 a0_2 = 2 * a.v[0], a1_2 = 2 * a.v[1];
  const u64 a1_38 = 38 * a.v[1], a2_38 = 38 * a.v[2], a3_38 = 38 * a.v[3];
  const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
  const u128 r0 = m(a.v[0], a.v[0]) + m(a1_38, a.v[4]) + m(a2_38, a.v[3]);
  const u128 r1 = m(a0_2, a.v[1]) + m(a2_38, a.v[4]) + m(a3_19, a.v[3]);
  const u128 r2 = m(a0_2, a.v[2]) + m(a.v[1], a.v[1]) + m(a3_38, a.v[4]);
  const u128 r3 = m(a0_2, a.v[3]) + m(a1_2, a.v[2]) + m(a4_19, a.v[4]);
  const u128 r4 = m(a0_2, a.v[4]) + m(a1_2, a.v[3]) + m(a.v[2], a.v[2]);
  return reduce_wide(r0, r1, r2, r3, r4);
}

inline Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1) and z^11, the common part of inversion and the square-root power.
inline Fe pow_2_250_1(const Fe& z, Fe* z11_out) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_sq_n(z2, 2) * z;
  const Fe z11 = z9 * z2;
  if (z11_out) *z11_out = z11;
  const Fe z_5_0 = fe_sq(z11) * z9;
  const Fe z_10_0 = fe_sq_n(z_5_0, 5) * z_5_0;
  const Fe z_20_0 = fe_sq_n(z_10_0, 10) * z_10_0;
  const Fe z_40_0 = fe_sq_n(z_20_0, 20) * z_20_0;
  const Fe z_50_0 = fe_sq_n(z_40_0, 10) * z_10_0;
  const Fe z_100_0 = fe_sq_n(z_50_0, 50) * z_50_0;
  const Fe z_200_0 = fe_sq_n(z_100_0, 100) * z_100_0;
  return fe_sq_n(z_200_0, 50) * z_50_0;
}

// z^(p - 2).
inline Fe fe_invert(const Fe& z) {
  Fe z11;
  const Fe t = pow_2_250_1(z, &z11);
  return fe_sq_n(t, 5) * z11;
}

// z^((p - 5) / 8).
inline Fe fe_pow22523(const Fe& z) { return fe_sq_n(pow_2_250_1(z, nullptr), 2) * z; }

inline Bytes32 fe_bytes(const Fe& a) {
  Bytes32 s;
  fe_tobytes(s.data(), a);
  return s;
}

inline bool fe_iszero(const Fe& a) { return fe_bytes(a) == Bytes32{}; }
inline bool fe_isnegative(const Fe& a) { return fe_bytes(a)[0] & 1; }

struct Constants {
  Fe d, d2, sqrtm1;
  Constants() {
    d = fe_neg(fe(121665) * fe_invert(fe(121666)));
    d2 = d + d;
    // 2 is not a square modulo p, so 2^((p-1)/4) is a square root of -1.
    sqrtm1 = fe_sq(fe_pow22523(fe(2))) * fe(2);
  }
};

inline const Constants& constants() {
  static const Constants c;
  return c;
}

struct P2 {
  Fe X, Y, Z;
};
struct P3 {
  Fe X, Y, Z, T;
};
struct P1P1 {
  Fe X, Y, Z, T;
};
struct Cached {
  Fe YplusX, YminusX, Z, T2d;
};

inline P2 to_p2(const P1P1& p) { return {p.X * p.T, p.Y * p.Z, p.Z * p.T}; }
inline P3 to_p3(const P1P1& p) { return {p.X * p.T, p.Y * p.Z, p.Z * p.T, p.X * p.Y}; }
inline Cached to_cached(const P3& p) { return {p.Y + p.X, p.Y - p.X, p.Z, p.T * constants().d2}; }

inline P1P1 dbl(const P2& p) {
  P1P1 r;
  r.X = fe_sq(p.X);
  r.Z = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  r.T = zz + zz;
  const Fe t0 = fe_sq(p.X + p.Y);
  r.Y = r.Z + r.X;
  r.Z = r.Z - r.X;
  r.X = t0 - r.Y;
  r.T = r.T - r.Z;
  return r;
}

inline P1P1 add(const P3& p, const Cached& q, bool subtract) {
  P1P1 r;
  const Fe a = (p.Y + p.X) * (subtract ? q.YminusX : q.YplusX);
  const Fe b = (p.Y - p.X) * (subtract ? q.YplusX : q.YminusX);
  const Fe c = q.T2d * p.T;
  const Fe zz = p.Z * q.Z;
  const Fe d = zz + zz;
  r.X = a - b;
  r.Y = a + b;
  r.Z = subtract ? d - c : d + c;
  r.T = subtract ? d + c : d - c;
  return r;
}

// -P for the encoding s, or nothing when it does not decompress (y taken modulo 2^255).
inline std::optional<P3> frombytes_negate(const std::uint8_t* s) {
  const Constants& k = constants();
  P3 h;
  h.Y = fe_frombytes(s);
  h.Z = fe(1);
  const Fe yy = fe_sq(h.Y);
  const Fe u = yy - h.Z;
  const Fe v = yy * k.d + h.Z;
  const Fe v3 = fe_sq(v) * v;
  Fe x = fe_pow22523(fe_sq(v3) * v * u) * v3 * u;
  const Fe vxx = fe_sq(x) * v;
  if (!fe_iszero(vxx - u)) {
    if (!fe_iszero(vxx + u)) return std::nullopt;
    x = x * k.sqrtm1;
  }
  if (fe_isnegative(x) == static_cast<bool>(s[31] >> 7)) x = fe_neg(x);
  h.X = x;
  h.T = h.X * h.Y;
  return h;
}

// Signed digits in [-15, 15], odd where nonzero, at most one nonzero in any six consecutive.
inline void slide(std::int8_t r[256], std::span<const std::uint8_t, 32> a) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<std::int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      if (r[i] + (r[i + b] << b) <= 15) {
        r[i] = static_cast<std::int8_t>(r[i] + (r[i + b] << b));
        r[i + b] = 0;
      } else if (r[i] - (r[i + b] << b) >= -15) {
        r[i] = static_cast<std::int8_t>(r[i] - (r[i + b] << b));
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// P, 3P, 5P, ..., 15P.
inline std::array<Cached, 8> odd_multiples(const P3& p) {
  std::array<Cached, 8> out;
  out[0] = to_cached(p);
  const P3 p2 = to_p3(dbl(P2{p.X, p.Y, p.Z}));
  P3 acc = p;
  for (int i = 1; i < 8; ++i) {
    acc = to_p3(add(p2, out[i - 1], false));
    out[i] = to_cached(acc);
  }
  return out;
}

inline const std::array<Cached, 8>& base_multiples() {
  static const std::array<Cached, 8> table = [] {
    // The base point's encoding (y = 4/5, x even).
    Bytes32 b;
    b.fill(0x66);
    b[0] = 0x58;
    auto neg = frombytes_negate(b.data());
    if (!neg) panic("crypto", "base point does not decompress");
    P3 base{fe_neg(neg->X), neg->Y, neg->Z, fe_neg(neg->T)};
    return odd_multiples(base);
  }();
  return table;
}

// Encoding of [a]P + [b]B, with both tables of odd multiples given.
inline Bytes32 double_scalarmult(std::span<const std::uint8_t, 32> a, const std::array<Cached, 8>& p_multiples,
                                 std::span<const std::uint8_t, 32> b) {
  const auto& b_multiples = base_multiples();
  std::int8_t as[256], bs[256];
  slide(as, a);
  slide(bs, b);
  P2 r{fe(0), fe(1), fe(1)};
  int i = 255;
  while (i >= 0 && !as[i] && !bs[i]) --i;
  for (; i >= 0; --i) {
    P1P1 t = dbl(r);
    if (as[i] > 0) t = add(to_p3(t), p_multiples[as[i] / 2], false);
    if (as[i] < 0) t = add(to_p3(t), p_multiples[-as[i] / 2], true);
    if (bs[i] > 0) t = add(to_p3(t), b_multiples[bs[i] / 2], false);
    if (bs[i] < 0) t = add(to_p3(t), b_multiples[-bs[i] / 2], true);
    r = to_p2(t);
  }
  const Fe recip = fe_invert(r.Z);
  const Fe x = r.X * recip;
  Bytes32 out = fe_bytes(r.Y * recip);
  out[31] ^= static_cast<std::uint8_t>(fe_isnegative(x) << 7);
  return out;
}

}  // namespace vartime

// The slot of a key in a table of `slots` entries: a keyed hash of all its bytes, the key random
// per process, so a peer grinding keys cannot pick the slot that evicts another peer's key.
std::size_t key_slot(std::span<const std::uint8_t, 32> point, std::size_t slots) {
  static const std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES> key = [] {
    std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES> k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<std::uint8_t, crypto_shorthash_siphash24_BYTES> h;
  crypto_shorthash_siphash24(h.data(), point.data(), point.size(), key.data());
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < h.size(); ++i) v |= std::uint64_t{h[i]} << (8 * i);
  return static_cast<std::size_t>(v % slots);
}

// Public keys that passed libsodium's point check (canonical, not of small order, of prime order)
// on this thread: a peer signs many messages with one key, and the check costs a full scalar
// multiplication. A slot holds the exact bytes it checked; another key in the slot just evicts it.
bool point_is_valid(std::span<const std::uint8_t, 32> point) {
  struct Slot {
    Bytes32 key{};
    bool valid = false;
  };
  thread_local std::array<Slot, 128> slots;
  Slot& slot = slots[key_slot(point, slots.size())];
  if (slot.valid && std::equal(point.begin(), point.end(), slot.key.begin())) return true;
  if (crypto_core_ed25519_is_valid_point(point.data()) != 1) return false;
  std::copy(point.begin(), point.end(), slot.key.begin());
  slot.valid = true;
  return true;
}

// A public key made ready for verification: whether it decompresses, whether the point check
// accepts it, and the odd multiples of -A the double multiplication walks. Decompression and the
// table cost about a tenth of a verification, and a peer's key verifies many messages.
struct PreparedKey {
  enum class State : std::uint8_t { Empty, NotAPoint, Refused, Usable };
  Bytes32 key{};
  State state = State::Empty;
  std::array<vartime::Cached, 8> minus_a_multiples;
};

// The prepared keys of the process, shared by every thread that verifies (a table per thread
// would hold each peer's key once per runtime, pool and blocking thread). A slot holds the exact
// bytes it prepared; another key evicts it. The lock is held only to read or replace a slot:
// a key is prepared outside it.
std::shared_ptr<const PreparedKey> prepared_key(std::span<const std::uint8_t, 32> point) {
  struct Table {
    std::mutex mutex;
    std::array<std::shared_ptr<const PreparedKey>, 64> slots;
  };
  static Table& table = *new Table;
  auto& slot = table.slots[key_slot(point, table.slots.size())];
  {
    std::lock_guard lock(table.mutex);
    if (slot && std::equal(point.begin(), point.end(), slot->key.begin())) return slot;
  }
  auto made = std::make_shared<PreparedKey>();
  std::copy(point.begin(), point.end(), made->key.begin());
  const auto minus_a = vartime::frombytes_negate(point.data());
  if (!minus_a) {
    made->state = PreparedKey::State::NotAPoint;
  } else if (!point_is_valid(point)) {
    made->state = PreparedKey::State::Refused;
  } else {
    made->minus_a_multiples = vartime::odd_multiples(*minus_a);
    made->state = PreparedKey::State::Usable;
  }
  std::shared_ptr<const PreparedKey> ready = std::move(made);
  std::lock_guard lock(table.mutex);
  slot = ready;
  return ready;
}

// Pairs of this thread known to belong together: the public key and a keyed fingerprint of its
// seed (the key is random per process, so the fingerprint says nothing about the seed outside
// it). Only a pair whose derivation matched is remembered, so a mismatched pair is derived, and
// refused, every time.
class KnownPairs {
 public:
  ~KnownPairs() { sodium_memzero(slots_.data(), sizeof slots_); }

  bool matches(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
    Print print = fingerprint(seed);
    Slot& slot = slots_[key_slot(public_key, slots_.size())];
    if (slot.used && sodium_memcmp(slot.key.data(), public_key.data(), 32) == 0 &&
        sodium_memcmp(slot.print.data(), print.data(), print.size()) == 0) {
      return true;
    }
    const Bytes32 derived = public_key_from_seed(seed);
    if (sodium_memcmp(derived.data(), public_key.data(), 32) != 0) {
      sodium_memzero(print.data(), print.size());
      return false;
    }
    std::copy(public_key.begin(), public_key.end(), slot.key.begin());
    slot.print = print;
    slot.used = true;
    sodium_memzero(print.data(), print.size());
    return true;
  }

 private:
  using Print = std::array<std::uint8_t, crypto_shorthash_siphashx24_BYTES>;
  struct Slot {
    Bytes32 key{};
    Print print{};
    bool used = false;
  };

  // SipHash-2-4 with a 128-bit output: a keyed pseudorandom function, cheap next to the
  // derivation it stands in for.
  static Print fingerprint(std::span<const std::uint8_t, 32> seed) {
    static const std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> process_key = [] {
      std::array<std::uint8_t, crypto_shorthash_siphashx24_KEYBYTES> k;
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    Print out;
    crypto_shorthash_siphashx24(out.data(), seed.data(), seed.size(), process_key.data());
    return out;
  }

  std::array<Slot, 16> slots_{};
};

}  // namespace

bool pair_matches(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key) {
  ensure_sodium_for_ph();
  thread_local KnownPairs pairs;
  return pairs.matches(seed, public_key);
}

Bytes32 public_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium_for_ph();
  Bytes32 pk;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), seed.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

bool decompresses(std::span<const std::uint8_t, 32> point) {
  ensure_sodium_for_ph();
  // The verifier prepares the key anyway: the answer is kept with it.
  return prepared_key(point)->state != PreparedKey::State::NotAPoint;
}

std::optional<Bytes32> to_montgomery(std::span<const std::uint8_t, 32> point) {
  // Public input only: the variable-time field arithmetic of the verifier serves. y is taken
  // modulo p (the sign bit dropped) and must belong to a point of the curve.
  using namespace vartime;
  if (!frombytes_negate(point.data())) return std::nullopt;
  const Fe y = fe_frombytes(point.data());
  // u = (1 + y) / (1 - y); 1/0 is taken as 0, so y = 1 maps to u = 0.
  return fe_bytes((fe(1) + y) * fe_invert(fe(1) - y));
}

Bytes64 sign_prehashed(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key,
                       std::string_view context, std::span<const std::uint8_t, 64> prehash) {
  ensure_sodium_for_ph();
  Bytes64 h = Sha512().update(seed).finish();
  // The secret scalar: clamped low half, reduced modulo L for the scalar arithmetic.
  Bytes64 wide_s{};
  std::copy(h.begin(), h.begin() + 32, wide_s.begin());
  wide_s[0] &= 248;
  wide_s[31] &= 127;
  wide_s[31] |= 64;
  Bytes32 s = reduce(wide_s);
  // reduce() wipes only its own copy: the clamped scalar here is the signing key itself.
  sodium_memzero(wide_s.data(), wide_s.size());

  Sha512 hr;
  update_dom2(hr, context);
  hr.update(std::span<const std::uint8_t>(h.data() + 32, 32)).update(prehash);
  Bytes32 r = reduce(hr.finish());
  sodium_memzero(h.data(), h.size());

  Bytes64 sig{};
  if (crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data()) != 0) {
    // r = 0 (probability 2^-252): R is the neutral element.
    std::copy(kIdentity.begin(), kIdentity.end(), sig.begin());
  }
  Sha512 hk;
  update_dom2(hk, context);
  hk.update(std::span<const std::uint8_t>(sig.data(), 32)).update(public_key).update(prehash);
  Bytes32 k = reduce(hk.finish());

  Bytes32 ks;
  crypto_core_ed25519_scalar_mul(ks.data(), k.data(), s.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ks.data());
  sodium_memzero(s.data(), s.size());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ks.data(), ks.size());
  return sig;
}

Bytes64 sign_ph(std::span<const std::uint8_t, 32> seed, std::span<const std::uint8_t, 32> public_key,
                std::string_view context, std::span<const std::uint8_t> message) {
  ensure_sodium_for_ph();
  const Bytes64 ph = Sha512().update(message).finish();
  return sign_prehashed(seed, public_key, context, ph);
}

namespace {

// Signatures this process found valid, by a keyed digest of everything the verdict depends on
// (key, context, pre-hash, signature): a node sees the same signed peer info in message after
// message, and its check costs a double multiplication each time. Only valid verdicts are kept,
// so a hit can vouch only for the exact inputs that verified; the key of the digest is random per
// process, so a peer cannot aim its entries at another's slot.
class VerifiedSignatures {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  static Digest digest(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                       std::string_view context, std::span<const std::uint8_t, 64> prehash) {
    static const std::array<std::uint8_t, crypto_generichash_KEYBYTES> key = [] {
      std::array<std::uint8_t, crypto_generichash_KEYBYTES> k;
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    crypto_generichash_state state;
    crypto_generichash_init(&state, key.data(), key.size(), 32);
    // The context's length first: its bytes and the key's can never trade places.
    const std::uint8_t context_length = static_cast<std::uint8_t>(context.size());
    crypto_generichash_update(&state, &context_length, 1);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(context.data()), context.size());
    crypto_generichash_update(&state, public_key.data(), public_key.size());
    crypto_generichash_update(&state, prehash.data(), prehash.size());
    crypto_generichash_update(&state, signature.data(), signature.size());
    Digest out;
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
  }

  bool contains(const Digest& d) {
    std::lock_guard lock(mutex_);
    const Slot& slot = slots_[index(d)];
    return slot.used && slot.digest == d;
  }

  void insert(const Digest& d) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index(d)];
    slot.digest = d;
    slot.used = true;
  }

  static VerifiedSignatures& process() {
    static VerifiedSignatures& table = *new VerifiedSignatures;
    return table;
  }

 private:
  struct Slot {
    Digest digest{};
    bool used = false;
  };
  static std::size_t index(const Digest& d) { return (std::size_t{d[0]} | std::size_t{d[1]} << 8) % kSlots; }
  static constexpr std::size_t kSlots = 512;
  std::mutex mutex_;
  std::array<Slot, kSlots> slots_{};
};

// Short published messages (signed for anyone to read) this process found valid, kept whole: a
// node receives the same signed peer info in answer after answer, and with the message itself remembered a repeat costs a byte
// comparison instead of a pre-hash and a digest. A hit needs the key, the context, the signature
// and every byte of the message equal to what verified, so it vouches for nothing else; the slot
// is chosen by a keyed hash of key and signature (random per process), so a peer cannot aim its
// entries at another's slot. A slot's buffer is reused by the next entry that lands there.
class VerifiedMessages {
 public:
  bool contains(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                std::string_view context, std::span<const std::uint8_t> message) {
    const std::size_t at = index(signature, public_key);
    std::lock_guard lock(mutex_);
    const Slot& slot = slots_[at];
    return slot.used && std::equal(signature.begin(), signature.end(), slot.signature.begin()) &&
           std::equal(public_key.begin(), public_key.end(), slot.key.begin()) && slot.context == context &&
           std::equal(message.begin(), message.end(), slot.message.begin(), slot.message.end());
  }

  void insert(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
              std::string_view context, std::span<const std::uint8_t> message) {
    const std::size_t at = index(signature, public_key);
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[at];
    std::copy(signature.begin(), signature.end(), slot.signature.begin());
    std::copy(public_key.begin(), public_key.end(), slot.key.begin());
    slot.context.assign(context);
    slot.message.assign(message.begin(), message.end());
    slot.used = true;
  }

  static VerifiedMessages& process() {
    static VerifiedMessages& table = *new VerifiedMessages;
    return table;
  }

 private:
  struct Slot {
    Bytes64 signature{};
    Bytes32 key{};
    std::string context;
    std::vector<std::uint8_t> message;
    bool used = false;
  };
  static std::size_t index(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key) {
    static const std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES> key = [] {
      std::array<std::uint8_t, crypto_shorthash_siphash24_KEYBYTES> k;
      randombytes_buf(k.data(), k.size());
      return k;
    }();
    std::array<std::uint8_t, 96> both;
    std::copy(public_key.begin(), public_key.end(), both.begin());
    std::copy(signature.begin(), signature.end(), both.begin() + 32);
    std::array<std::uint8_t, crypto_shorthash_siphash24_BYTES> h;
    crypto_shorthash_siphash24(h.data(), both.data(), both.size(), key.data());
    return (std::size_t{h[0]} | std::size_t{h[1]} << 8) % kSlots;
  }
  static constexpr std::size_t kSlots = 256;
  std::mutex mutex_;
  std::array<Slot, kSlots> slots_{};
};

Verdict verify_unremembered(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                            std::string_view context, std::span<const std::uint8_t, 64> prehash) {
  const std::shared_ptr<const PreparedKey> prepared = prepared_key(public_key);
  const PreparedKey& key = *prepared;
  if (key.state == PreparedKey::State::NotAPoint) return Verdict::NotAPoint;
  const auto r = signature.subspan<0, 32>();
  const auto s = signature.subspan<32, 32>();
  if (!scalar_is_canonical(s)) return Verdict::Invalid;
  // Refuses a non-canonical, small-order or mixed-order A.
  if (key.state != PreparedKey::State::Usable) return Verdict::Invalid;

  Sha512 hk;
  update_dom2(hk, context);
  hk.update(r).update(public_key).update(prehash);
  Bytes32 k = reduce(hk.finish());
  // k = 0 (probability 2^-252) is refused as a multiplication by zero would be.
  if (sodium_is_zero(k.data(), k.size())) return Verdict::Invalid;
  const Bytes32 check = vartime::double_scalarmult(k, key.minus_a_multiples, s);
  // [S]B - [k]A is canonical and of prime order, so byte equality also refuses a non-canonical or
  // torsioned R; the neutral element is the one small-order value it can take.
  if (sodium_memcmp(check.data(), kIdentity.data(), 32) == 0) return Verdict::Invalid;
  return sodium_memcmp(check.data(), r.data(), 32) == 0 ? Verdict::Valid : Verdict::Invalid;
}

}  // namespace

Verdict verify_prehashed_checked(std::span<const std::uint8_t, 64> signature,
                                 std::span<const std::uint8_t, 32> public_key, std::string_view context,
                                 std::span<const std::uint8_t, 64> prehash) {
  ensure_sodium_for_ph();
  auto& verified = VerifiedSignatures::process();
  const auto digest = VerifiedSignatures::digest(signature, public_key, context, prehash);
  if (verified.contains(digest)) return Verdict::Valid;
  const Verdict verdict = verify_unremembered(signature, public_key, context, prehash);
  if (verdict == Verdict::Valid) verified.insert(digest);
  return verdict;
}

Verdict verify_ph_checked(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                          std::string_view context, std::span<const std::uint8_t> message) {
  ensure_sodium_for_ph();
  return verify_prehashed_checked(signature, public_key, context, prehash(message));
}

Verdict verify_published_ph_checked(std::span<const std::uint8_t, 64> signature,
                                    std::span<const std::uint8_t, 32> public_key, std::string_view context,
                                    std::span<const std::uint8_t> message) {
  ensure_sodium_for_ph();
  if (message.size() > kRememberedMessageLimit) return verify_ph_checked(signature, public_key, context, message);
  // A short message seen before is found by comparing its bytes, before any hashing.
  auto& verified = VerifiedMessages::process();
  if (verified.contains(signature, public_key, context, message)) return Verdict::Valid;
  const Verdict verdict = verify_unremembered(signature, public_key, context, prehash(message));
  if (verdict == Verdict::Valid) verified.insert(signature, public_key, context, message);
  return verdict;
}

Bytes64 prehash(std::span<const std::uint8_t> message) {
  ensure_sodium_for_ph();
  return Sha512().update(message).finish();
}

bool verify_prehashed(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                      std::string_view context, std::span<const std::uint8_t, 64> prehash) {
  return verify_prehashed_checked(signature, public_key, context, prehash) == Verdict::Valid;
}

bool verify_ph(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
               std::string_view context, std::span<const std::uint8_t> message) {
  return verify_ph_checked(signature, public_key, context, message) == Verdict::Valid;
}

namespace detail {

std::size_t cache_slot_of_key(std::span<const std::uint8_t, 32> point, std::size_t slots) {
  ensure_sodium_for_ph();
  return key_slot(point, slots);
}

std::optional<Bytes32> double_scalar_vartime(std::span<const std::uint8_t, 32> s, std::span<const std::uint8_t, 32> k,
                                             std::span<const std::uint8_t, 32> point) {
  const auto minus_p = vartime::frombytes_negate(point.data());
  if (!minus_p) return std::nullopt;
  return vartime::double_scalarmult(k, vartime::odd_multiples(*minus_p), s);
}

}  // namespace detail
}  // namespace brisel::ed25519

#include "brisel-core/src/crypto/brs0/ed25519ph.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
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

// --- Field arithmetic modulo p = 2^255 - 19 (only for the decompression test and conversion) ---

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

Bn bn() {
  Bn b(BN_new());
  if (!b) panic("crypto", "out of memory");
  return b;
}

Bn bn_from_le(std::span<const std::uint8_t> bytes) {
  Bn b(BN_lebin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!b) panic("crypto", "out of memory");
  return b;
}

struct Field {
  Bn p = bn();
  Bn d = bn();
  Bn one = bn();
  Bn p_minus_2 = bn();
  Bn legendre_exp = bn();  // (p - 1) / 2
  std::unique_ptr<BN_CTX, CtxDeleter> ctx{BN_CTX_new()};

  Field() {
    BN_one(one.get());
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_copy(p_minus_2.get(), p.get());
    BN_sub_word(p_minus_2.get(), 2);
    BN_copy(legendre_exp.get(), p.get());
    BN_sub_word(legendre_exp.get(), 1);
    BN_rshift1(legendre_exp.get(), legendre_exp.get());
    // d = -121665 / 121666
    Bn num = bn();
    Bn den = bn();
    BN_set_word(num.get(), 121665);
    BN_set_word(den.get(), 121666);
    BN_mod_exp(den.get(), den.get(), p_minus_2.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  }
};

// y of a compressed point, reduced modulo p (the sign bit dropped).
Bn decode_y(const Field& f, std::span<const std::uint8_t, 32> point) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(point.begin(), point.end(), y_bytes.begin());
  y_bytes[31] &= 0x7f;
  Bn y = bn_from_le(y_bytes);
  BN_nnmod(y.get(), y.get(), f.p.get(), f.ctx.get());
  return y;
}

bool y_decompresses(Field& f, const BIGNUM* y) {
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root in the field.
  Bn yy = bn(), u = bn(), v = bn(), w = bn();
  BN_mod_sqr(yy.get(), y, f.p.get(), f.ctx.get());
  BN_mod_sub(u.get(), yy.get(), f.one.get(), f.p.get(), f.ctx.get());
  BN_mod_mul(v.get(), f.d.get(), yy.get(), f.p.get(), f.ctx.get());
  BN_mod_add(v.get(), v.get(), f.one.get(), f.p.get(), f.ctx.get());
  BN_mod_exp(v.get(), v.get(), f.p_minus_2.get(), f.p.get(), f.ctx.get());
  BN_mod_mul(w.get(), u.get(), v.get(), f.p.get(), f.ctx.get());
  if (BN_is_zero(w.get())) return true;
  BN_mod_exp(w.get(), w.get(), f.legendre_exp.get(), f.p.get(), f.ctx.get());
  return BN_is_one(w.get());
}

Field& thread_field() {
  thread_local Field field;
  return field;
}

}  // namespace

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
  // Adding the neutral element decodes the point without a subgroup check: success means it
  // decompresses. Only the rest needs the field test.
  Bytes32 sum;
  if (crypto_core_ed25519_add(sum.data(), point.data(), kIdentity.data()) == 0) return true;
  Field& f = thread_field();
  Bn y = decode_y(f, point);
  return y_decompresses(f, y.get());
}

std::optional<Bytes32> to_montgomery(std::span<const std::uint8_t, 32> point) {
  Field& f = thread_field();
  Bn y = decode_y(f, point);
  if (!y_decompresses(f, y.get())) return std::nullopt;
  Bn num = bn(), den = bn(), u = bn();
  BN_mod_add(num.get(), f.one.get(), y.get(), f.p.get(), f.ctx.get());
  BN_mod_sub(den.get(), f.one.get(), y.get(), f.p.get(), f.ctx.get());
  // 1/0 is taken as 0, so y = 1 maps to u = 0.
  BN_mod_exp(den.get(), den.get(), f.p_minus_2.get(), f.p.get(), f.ctx.get());
  BN_mod_mul(u.get(), num.get(), den.get(), f.p.get(), f.ctx.get());
  Bytes32 out{};
  if (BN_bn2lebinpad(u.get(), out.data(), static_cast<int>(out.size())) != 32) panic("crypto", "field element too large");
  return out;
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

bool verify_prehashed(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
                      std::string_view context, std::span<const std::uint8_t, 64> prehash) {
  ensure_sodium_for_ph();
  const auto r = signature.subspan<0, 32>();
  const auto s = signature.subspan<32, 32>();
  if (!scalar_is_canonical(s)) return false;

  Sha512 hk;
  update_dom2(hk, context);
  hk.update(r).update(public_key).update(prehash);
  Bytes32 k = reduce(hk.finish());

  Bytes32 sb, ka, check;
  if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s.data()) != 0) sb = kIdentity;
  // Refuses a non-canonical, small-order or mixed-order A (k = 0 has probability 2^-252).
  if (crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), public_key.data()) != 0) return false;
  if (crypto_core_ed25519_sub(check.data(), sb.data(), ka.data()) != 0) return false;
  // [S]B - [k]A is canonical and of prime order, so byte equality also refuses a non-canonical or
  // torsioned R; the neutral element is the one small-order value it can take.
  if (sodium_memcmp(check.data(), kIdentity.data(), 32) == 0) return false;
  return sodium_memcmp(check.data(), r.data(), 32) == 0;
}

bool verify_ph(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> public_key,
               std::string_view context, std::span<const std::uint8_t> message) {
  ensure_sodium_for_ph();
  const Bytes64 ph = Sha512().update(message).finish();
  return verify_prehashed(signature, public_key, context, ph);
}

}  // namespace brisel::ed25519

#include "brisel-core/src/types/base64url.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-tools/src/secret.hpp"

namespace brisel {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> make_reverse() {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return r;
}
constexpr auto kReverse = make_reverse();

#if defined(__x86_64__)
// Sixteen symbols at a time with SSSE3 (every x86-64 processor of the last fifteen years has it;
// the scalar loops below stay for the rest and for processors without it).
bool have_ssse3() {
  static const bool ok = __builtin_cpu_supports("ssse3");
  return ok;
}

// Encodes whole 12-byte blocks while 16 input bytes can be loaded; returns the bytes consumed.
__attribute__((target("ssse3"))) std::size_t encode_blocks(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0;
  const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // The offset from a symbol's value to its character, by class: 0 a-z, 1..10 digits, 11 '-',
  // 12 '_', 13 A-Z.
  const __m128i offsets = _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0);
  for (; i + 16 <= n; i += 12, out += 16) {
    __m128i v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(hi, lo);
    __m128i cls = _mm_subs_epu8(values, _mm_set1_epi8(51));
    cls = _mm_or_si128(cls, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(_mm_shuffle_epi8(offsets, cls), values));
  }
  return i;
}

// Decodes whole 16-symbol blocks within the first `n` symbols; returns the symbols consumed
// (fewer when a block holds a symbol outside the alphabet: the scalar loop then finds it).
__attribute__((target("ssse3"))) std::size_t decode_blocks(const char* in, std::size_t n, std::uint8_t* out,
                                                            std::size_t out_room) {
  std::size_t i = 0;
  const auto range = [](__m128i c, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(hi + 1))));
  };
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  for (; i + 16 <= n; i += 16, out += 12, out_room -= 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Bytes of 0x80 and above are negative here and fall in no range.
    const __m128i upper = range(c, 'A', 'Z');
    const __m128i lower = range(c, 'a', 'z');
    const __m128i digit = range(c, '0', '9');
    const __m128i dash = _mm_cmpeq_epi8(c, _mm_set1_epi8('-'));
    const __m128i under = _mm_cmpeq_epi8(c, _mm_set1_epi8('_'));
    const __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, _mm_or_si128(dash, under)));
    if (_mm_movemask_epi8(valid) != 0xFFFF) break;
    __m128i shift = _mm_and_si128(upper, _mm_set1_epi8(-65));
    shift = _mm_or_si128(shift, _mm_and_si128(lower, _mm_set1_epi8(-71)));
    shift = _mm_or_si128(shift, _mm_and_si128(digit, _mm_set1_epi8(4)));
    shift = _mm_or_si128(shift, _mm_and_si128(dash, _mm_set1_epi8(17)));
    shift = _mm_or_si128(shift, _mm_and_si128(under, _mm_set1_epi8(-32)));
    const __m128i values = _mm_add_epi8(c, shift);
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_shuffle_epi8(_mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000)), pack);
    if (out_room >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), words);
    } else {
      alignas(16) std::uint8_t block[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(block), words);
      std::memcpy(out, block, 12);
    }
  }
  return i;
}
#endif

}  // namespace

std::string encode_base64url(ByteView bytes) {
  // The wanted size, not the operation's argument: g++ 12's library passes the new capacity there.
  const std::size_t size = base64url_text_size(bytes.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    encode_base64url_into(bytes, p);
    return size;
  });
  return out;
}

void encode_base64url_into(ByteView bytes, char* out) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (have_ssse3()) {
    i = encode_blocks(bytes.data(), bytes.size(), out);
    out += i / 3 * 4;
  }
#endif
  for (; i + 3 <= bytes.size(); i += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kAlphabet[(v >> 18) & 63];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0u);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  if (rest == 2) out[2] = kAlphabet[(v >> 6) & 63];
}

bool decode_base64url_into(std::string_view text, std::uint8_t* out) {
  if (text.size() % 4 == 1) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (have_ssse3()) {
    i = decode_blocks(text.data(), n - n % 4, out, n / 4 * 3 + (n % 4 == 0 ? 0 : n % 4 - 1));
    out += i / 4 * 3;
  }
#endif
  int bad = 0;
  // Whole groups without a branch a symbol: a symbol outside the alphabet makes `bad` negative.
  for (; i + 4 <= n; i += 4, out += 3) {
    const int a = kReverse[in[i]], b = kReverse[in[i + 1]], c = kReverse[in[i + 2]], d = kReverse[in[i + 3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (static_cast<std::uint32_t>(a & 63) << 18) | (static_cast<std::uint32_t>(b & 63) << 12) |
                            (static_cast<std::uint32_t>(c & 63) << 6) | static_cast<std::uint32_t>(d & 63);
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  if (bad < 0) return false;
  const std::size_t rest = n - i;
  if (rest == 0) return true;
  const int a = kReverse[in[i]], b = kReverse[in[i + 1]], c = rest == 3 ? kReverse[in[i + 2]] : 0;
  if ((a | b | c) < 0) return false;
  const std::uint32_t v =
      (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) | (static_cast<std::uint32_t>(c) << 6);
  out[0] = static_cast<std::uint8_t>(v >> 16);
  // The bits left over carry no data and must be zero (canonical encoding only).
  if (rest == 2) return (v & 0xffff) == 0;
  out[1] = static_cast<std::uint8_t>(v >> 8);
  return (v & 0xff) == 0;
}

Result<Bytes, BriselAPIError> decode_base64url(std::string_view text) {
  const auto size = base64url_decoded_size(text.size());
  if (!size) return Err(BriselAPIError::generic("failed to get decode length"));
  Bytes out(*size);
  if (!decode_base64url_into(text, out.data())) {
    // What was decoded so far may be part of a secret key.
    secure_wipe(out.data(), out.size());
    return Err(BriselAPIError::generic("failed to decode"));
  }
  return out;
}

}  // namespace brisel

/*
 * Computes BLAKE3 by cutting input into 1024-byte chunks, compressing each in 64-byte blocks, and
 * joining the chunk results pairwise into a binary tree. The hasher buffers the newest chunk and
 * keeps a stack of finished left subtrees; both the last block and the last chunk stay open until
 * more input proves they are not the end. Finishing folds the open chunk with the stack into one
 * final, still uncompressed node. The output reader compresses that node with the root flag and a
 * rising counter, so output can be any length. The modes differ only in key words and flags.
 */
#include <blake3/blake3.hpp>

#include <algorithm>
#include <cstring>

#include <string.h>  // explicit_bzero

namespace blake3 {
namespace {

// Serves twice: as the key words of the unkeyed modes, and as words 8 to 11 of each compression's
// starting state.
constexpr std::array<std::uint32_t, 8> IV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// These bits are combined into the last state word, so the same block gives different results in
// different roles. A block that is alone in its chunk carries both the start and the end bit.
constexpr std::uint32_t CHUNK_START = 1u << 0;
constexpr std::uint32_t CHUNK_END = 1u << 1;
constexpr std::uint32_t PARENT = 1u << 2;
// Set only when output is produced, never on a chaining value that goes into a parent.
constexpr std::uint32_t ROOT = 1u << 3;
constexpr std::uint32_t KEYED_HASH = 1u << 4;
constexpr std::uint32_t DERIVE_KEY_CONTEXT = 1u << 5;
constexpr std::uint32_t DERIVE_KEY_MATERIAL = 1u << 6;

// Message word order for each of the seven rounds (the permutation applied repeatedly).
constexpr std::uint8_t SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

// The count must lie between 1 and 31, as a shift by 32 is undefined; the callers use 16, 12, 8
// and 7.
inline std::uint32_t rotr(std::uint32_t w, int c) { return (w >> c) | (w << (32 - c)); }

// Little-endian on every host: bytes 01 02 03 04 give 0x04030201. The casts come before the shifts
// so that the top byte is not shifted into the sign bit of an int.
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// Mixes two message words into four state words, named by index. Each line uses the result of the
// one before, so their order is part of the hash.
inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The full 16-word compression output; the chaining value is its first eight words.
Words16 compress(const Words8& cv, const std::uint8_t* block, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  // Reads all 64 bytes whatever block_len says, so a short block must already be padded with
  // zeros.
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  std::uint32_t s[16] = {cv[0],
                         cv[1],
                         cv[2],
                         cv[3],
                         cv[4],
                         cv[5],
                         cv[6],
                         cv[7],
                         IV[0],
                         IV[1],
                         IV[2],
                         IV[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
  // The first four calls mix the columns of the 4x4 state, the next four its diagonals, which
  // carries each change across columns.
  for (const auto& r : SCHEDULE) {
    g(s, 0, 4, 8, 12, m[r[0]], m[r[1]]);
    g(s, 1, 5, 9, 13, m[r[2]], m[r[3]]);
    g(s, 2, 6, 10, 14, m[r[4]], m[r[5]]);
    g(s, 3, 7, 11, 15, m[r[6]], m[r[7]]);
    g(s, 0, 5, 10, 15, m[r[8]], m[r[9]]);
    g(s, 1, 6, 11, 12, m[r[10]], m[r[11]]);
    g(s, 2, 7, 8, 13, m[r[12]], m[r[13]]);
    g(s, 3, 4, 9, 14, m[r[14]], m[r[15]]);
  }
  Words16 out;
  // The lower half is the chaining value; the upper half, which takes in the input chaining value
  // again, matters only for root output.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

Words8 compress_cv(const Words8& cv, const std::uint8_t* block, std::uint64_t counter,
                   std::uint32_t block_len, std::uint32_t flags) {
  Words16 full = compress(cv, block, counter, block_len, flags);
  Words8 out;
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

// The parent's block is the two child values side by side, 32 bytes each, so swapping them changes
// the hash. It starts from the key words, not from a child, and its counter is 0.
Words8 parent_cv(const Words8& left, const Words8& right, const Words8& key, std::uint32_t flags) {
  std::uint8_t block[BLOCK_LEN];
  for (int i = 0; i < 8; ++i) {
    store32(block + 4 * i, left[i]);
    store32(block + 32 + 4 * i, right[i]);
  }
  return compress_cv(key, block, 0, BLOCK_LEN, flags | PARENT);
}

Words8 key_words(std::span<const std::uint8_t, KEY_LEN> key) {
  Words8 w;
  for (int i = 0; i < 8; ++i) w[i] = load32(key.data() + 4 * i);
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OutputReader

OutputReader::~OutputReader() {
  // explicit_bzero is used because a compiler may drop an ordinary memset on an object about to
  // die.
  explicit_bzero(input_cv_.data(), sizeof(input_cv_));
  explicit_bzero(block_.data(), block_.size());
}

// Any position can be read directly, as each 64-byte output block depends only on its index. From
// position 70, a request for 100 bytes takes 58 from block 1 at offset 6, then 42 from block 2,
// and leaves the position at 170.
void OutputReader::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t block_index = position_ / BLOCK_LEN;
    const std::size_t offset = static_cast<std::size_t>(position_ % BLOCK_LEN);
    // counter_ is 0 for a root: either the sole chunk is number 0 or the node is a parent. The sum
    // is therefore the output block index.
    Words16 words = compress(input_cv_, block_.data(), counter_ + block_index, block_len_, flags_ | ROOT);
    std::uint8_t bytes[BLOCK_LEN];
    for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
    const std::size_t take = std::min(BLOCK_LEN - offset, out.size() - done);
    std::memcpy(out.data() + done, bytes + offset, take);
    explicit_bzero(bytes, sizeof(bytes));
    done += take;
    position_ += take;
  }
}

// ---------------------------------------------------------------------------------------------
// Hasher

Hasher::Hasher() : Hasher(IV, 0) {}

Hasher::Hasher(const Words8& key, std::uint32_t flags) : key_words_(key), flags_(flags) { reset(); }

Hasher::~Hasher() {
  explicit_bzero(key_words_.data(), sizeof(key_words_));
  explicit_bzero(&chunk_, sizeof(chunk_));
  explicit_bzero(cv_stack_.data(), sizeof(cv_stack_));
}

Hasher Hasher::new_keyed(std::span<const std::uint8_t, KEY_LEN> key) {
  return Hasher(key_words(key), KEYED_HASH);
}

// Works in two passes: the context string is hashed under its own flag, and that 32-byte result
// becomes the key under which the key material is hashed.
Hasher Hasher::new_derive_key(std::string_view context) {
  Hasher context_hasher(IV, DERIVE_KEY_CONTEXT);
  context_hasher.update(context);
  Hash context_key = context_hasher.finalize();
  Hasher out(key_words(context_key), DERIVE_KEY_MATERIAL);
  explicit_bzero(context_key.data(), context_key.size());
  return out;
}

void Hasher::reset() {
  chunk_ = ChunkState{};
  chunk_.cv = key_words_;
  chunk_.flags = flags_;
  // Old stack entries stay in memory but are dead, since the length alone decides which are used.
  cv_stack_len_ = 0;
}

// The caller must pass no more than the chunk still has room for. A full 1024 bytes into an empty
// chunk compresses 15 blocks and leaves the 16th buffered.
void Hasher::chunk_update(std::span<const std::uint8_t> input) {
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();
  while (n > 0) {
    // A full buffered block is compressed only once more input follows: the last block of a
    // chunk is finished with CHUNK_END by the caller.
    if (chunk_.block_len == BLOCK_LEN) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? CHUNK_START : 0;
      chunk_.cv = compress_cv(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, BLOCK_LEN,
                              chunk_.flags | start);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    // Whole blocks straight from the input while more input remains after them.
    while (chunk_.block_len == 0 && n > BLOCK_LEN) {
      const std::uint32_t start = chunk_.blocks_compressed == 0 ? CHUNK_START : 0;
      chunk_.cv = compress_cv(chunk_.cv, p, chunk_.chunk_counter, BLOCK_LEN, chunk_.flags | start);
      ++chunk_.blocks_compressed;
      p += BLOCK_LEN;
      n -= BLOCK_LEN;
    }
    const std::size_t take = std::min<std::size_t>(BLOCK_LEN - chunk_.block_len, n);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<std::uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

// total_chunks counts the chunk being added and must not be 0, or the loop would not end. With 4
// chunks the stack holds the pair 0-1 and chunk 2: chunk 3 joins chunk 2, then that pair joins
// 0-1, leaving one entry.
void Hasher::push_chunk_cv(Words8 cv, std::uint64_t total_chunks) {
  // Merge every completed subtree: each trailing zero bit of the chunk count closes one.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    cv = parent_cv(cv_stack_[cv_stack_len_], cv, key_words_, flags_);
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

Hasher& Hasher::update(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // A full chunk is closed at the next byte, not when it fills, because finalize needs the last
    // chunk open. After 2049 bytes the stack holds one merged pair and the open chunk holds 1
    // byte.
    if (chunk_.len() == CHUNK_LEN) {
      // The chunk is complete and more input follows, so it is not the root.
      Words8 cv = compress_cv(chunk_.cv, chunk_.block.data(), chunk_.chunk_counter, chunk_.block_len,
                              chunk_.flags | CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0));
      const std::uint64_t total = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = key_words_;
      // The counter goes into each block of the chunk, so equal chunks at different places give
      // different values.
      chunk_.chunk_counter = total;
      chunk_.flags = flags_;
    }
    const std::size_t take = std::min(CHUNK_LEN - chunk_.len(), input.size());
    chunk_update(input.first(take));
    input = input.subspan(take);
  }
  return *this;
}

Hasher& Hasher::update(std::string_view input) {
  return update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()),
                                              input.size()));
}

// Returns the inputs of the last compression instead of its result, so that fill can add the root
// flag and vary the counter. The hasher itself is not changed.
OutputReader Hasher::root_output() const {
  OutputReader out;
  out.input_cv_ = chunk_.cv;
  out.block_ = chunk_.block;
  // The buffer may still hold bytes of an earlier block past block_len. For empty input the whole
  // block is zero and the length is 0.
  std::fill(out.block_.begin() + chunk_.block_len, out.block_.end(), 0);
  out.block_len_ = chunk_.block_len;
  out.counter_ = chunk_.chunk_counter;
  out.flags_ = chunk_.flags | CHUNK_END | (chunk_.blocks_compressed == 0 ? CHUNK_START : 0);
  // Goes from the top of the stack down, so the smallest and rightmost subtree joins first. The
  // current node becomes a right child, and must be compressed before its block is overwritten
  // with the parent's.
  for (std::size_t i = cv_stack_len_; i > 0; --i) {
    Words8 right = compress_cv(out.input_cv_, out.block_.data(), out.counter_, out.block_len_, out.flags_);
    for (int j = 0; j < 8; ++j) {
      store32(out.block_.data() + 4 * j, cv_stack_[i - 1][j]);
      store32(out.block_.data() + 32 + 4 * j, right[j]);
    }
    out.input_cv_ = key_words_;
    out.block_len_ = BLOCK_LEN;
    out.counter_ = 0;
    out.flags_ = flags_ | PARENT;
  }
  return out;
}

Hash Hasher::finalize() const {
  Hash h;
  finalize(h);
  return h;
}

// Works on a separate reader, so the hasher can take more input afterwards and finish again.
void Hasher::finalize(std::span<std::uint8_t> out) const {
  OutputReader reader = root_output();
  reader.fill(out);
}

OutputReader Hasher::finalize_xof() const { return root_output(); }

// ---------------------------------------------------------------------------------------------
// One-shot forms

Hash hash(std::span<const std::uint8_t> input) { return Hasher().update(input).finalize(); }

Hash keyed_hash(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t> input) {
  return Hasher::new_keyed(key).update(input).finalize();
}

void derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                std::span<std::uint8_t> out) {
  Hasher::new_derive_key(context).update(key_material).finalize(out);
}

Key derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Key k;
  derive_key(context, key_material, k);
  return k;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first and leading zeros are kept, so 0x0f gives "0f".
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

}  // namespace blake3

#pragma once
// BLAKE3: hash, keyed hash, key derivation and extendable output, in portable C++.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace blake3 {

inline constexpr std::size_t KEY_LEN = 32;
inline constexpr std::size_t OUT_LEN = 32;
inline constexpr std::size_t BLOCK_LEN = 64;
inline constexpr std::size_t CHUNK_LEN = 1024;

using Hash = std::array<std::uint8_t, OUT_LEN>;
using Key = std::array<std::uint8_t, KEY_LEN>;

// Reads the extended output of a finished hash, from any position.
class OutputReader {
 public:
  // Writes the next out.size() bytes of output and advances the position.
  void fill(std::span<std::uint8_t> out);
  std::uint64_t position() const { return position_; }
  void set_position(std::uint64_t position) { position_ = position; }
  ~OutputReader();
  OutputReader(const OutputReader&) = default;
  OutputReader& operator=(const OutputReader&) = default;

 private:
  friend class Hasher;
  OutputReader() = default;
  std::array<std::uint32_t, 8> input_cv_{};
  std::array<std::uint8_t, BLOCK_LEN> block_{};
  std::uint8_t block_len_ = 0;
  std::uint64_t counter_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t position_ = 0;
};

// Incremental hasher. Copyable (copies share no state); a keyed hasher wipes its key when dropped.
class Hasher {
 public:
  Hasher();  // the plain hash
  static Hasher new_keyed(std::span<const std::uint8_t, KEY_LEN> key);
  static Hasher new_derive_key(std::string_view context);

  Hasher& update(std::span<const std::uint8_t> input);
  Hasher& update(std::string_view input);

  // The hasher stays usable: finalize may be called again after more input.
  Hash finalize() const;
  void finalize(std::span<std::uint8_t> out) const;  // any length, from position 0
  OutputReader finalize_xof() const;

  // Back to the state just after construction (same mode and key).
  void reset();

  ~Hasher();
  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;

 private:
  Hasher(const std::array<std::uint32_t, 8>& key_words, std::uint32_t flags);

  struct ChunkState {
    std::array<std::uint32_t, 8> cv{};
    std::uint64_t chunk_counter = 0;
    std::array<std::uint8_t, BLOCK_LEN> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::uint32_t flags = 0;
    std::size_t len() const { return BLOCK_LEN * blocks_compressed + block_len; }
  };

  void chunk_update(std::span<const std::uint8_t> input);
  OutputReader root_output() const;
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  std::array<std::uint32_t, 8> key_words_{};
  std::uint32_t flags_ = 0;
  ChunkState chunk_;
  // One entry per level of the tree: 54 levels cover 2^64 bytes.
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_{};
  std::uint8_t cv_stack_len_ = 0;
};

// One-shot forms.
Hash hash(std::span<const std::uint8_t> input);
Hash keyed_hash(std::span<const std::uint8_t, KEY_LEN> key, std::span<const std::uint8_t> input);
// Derives out.size() bytes of key from key material under a context string.
void derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                std::span<std::uint8_t> out);
Key derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// Lower-case hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace blake3

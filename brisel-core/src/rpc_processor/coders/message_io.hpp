#pragma once
// The byte side of the RPC messages: reading one framed message with its limits, writing a built
// message as one segment, and the small helpers every coder shares (Cap'n Proto failures as
// Protocol errors, four-character codes, Data views).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>
#include <kj/exception.h>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-core/src/rpc_processor/rpc_error.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

inline constexpr std::uint64_t kRpcTraversalLimitWords = 8388608;
inline constexpr int kRpcNestingLimit = 64;
// Reads of a message may touch at most this many times its own words (never less than the floor,
// never more than the traversal limit), so aliased pointers cannot make a small message expand.
inline constexpr std::uint64_t kRpcTraversalFactor = 8;
inline constexpr std::uint64_t kRpcTraversalFloorWords = 8192;

// The traversal limit for a message of `words` words.
std::uint64_t rpc_traversal_limit_for(std::size_t words);

// One received message: an aligned copy of its words and the reader over them.
class RPCMessageReader {
 public:
  RPCMessageReader(kj::Array<capnp::word> words, capnp::ReaderOptions options);
  capnp::MessageReader& reader() { return *reader_; }
  template <class T>
  typename T::Reader root() { return reader_->getRoot<T>(); }

 private:
  kj::Array<capnp::word> words_;
  std::unique_ptr<capnp::MessageReader> reader_;
};

// Reads one message in the standard stream framing. A ragged length, an empty buffer or a
// segment table that does not fit is Protocol; later reads through the reader are bounded by the
// traversal limit (see rpc_traversal_limit_for) and a nesting limit of 64.
RPCResult<std::unique_ptr<RPCMessageReader>> message_reader_from_bytes(ByteView bytes);

// One small received message (a node info nested in another) read without a heap allocation: its
// words are copied into the reader itself when they fit, onto the heap otherwise. The same
// framing checks and limits as message_reader_from_bytes.
class InlineMessageReader {
 public:
  static constexpr std::size_t kInlineWords = 96;
  InlineMessageReader() = default;
  InlineMessageReader(const InlineMessageReader&) = delete;
  InlineMessageReader& operator=(const InlineMessageReader&) = delete;

  RPCResult<void> open(ByteView bytes);
  template <class T>
  typename T::Reader root() {
    return reader_->getRoot<T>();
  }

 private:
  capnp::word inline_words_[kInlineWords];
  kj::Array<capnp::word> heap_words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// Serializes any message the coders build, always as exactly one segment.
RPCResult<Bytes> message_to_single_segment_bytes(capnp::MessageBuilder& message);

namespace detail {
// The first segment of the messages a thread encodes: 8 KiB, zeroed once. The builder given it
// clears what its message wrote when it goes (which also wipes the message's plain text), so the
// next message finds it zeroed again. A message nested in another's encoding gets none.
class ScratchSegment {
 public:
  ScratchSegment();
  ~ScratchSegment();
  ScratchSegment(const ScratchSegment&) = delete;
  ScratchSegment& operator=(const ScratchSegment&) = delete;
  // Empty when the thread's segment is taken.
  kj::ArrayPtr<capnp::word> words() const { return words_; }

 private:
  kj::ArrayPtr<capnp::word> words_;
};
}  // namespace detail

// Builds a message with `build(root builder)` and serializes it as one segment, on the thread's
// scratch segment: a small message costs no 8 KiB allocation and no clearing of it. `build` runs
// at once and must not suspend.
template <class Root, class F>
RPCResult<Bytes> encode_single_segment(F&& build) {
  detail::ScratchSegment scratch;
  std::optional<capnp::MallocMessageBuilder> message;
  if (scratch.words().size() != 0) {
    message.emplace(scratch.words());
  } else {
    message.emplace();
  }
  // The builder goes before the scratch is handed back: it clears the words it wrote.
  return [&]() -> RPCResult<Bytes> {
    if (auto r = build(message->template initRoot<Root>()); !r) return Err(std::move(r.error()));
    return message_to_single_segment_bytes(*message);
  }();
}

// Runs a coder step; a Cap'n Proto failure becomes Protocol with its description.
template <class F>
auto capnp_guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const kj::Exception& e) {
    return Err(rpc_error_from_capnp_text(e.getDescription().cStr()));
  }
}

// Four-character codes travel as the characters read big-endian.
constexpr std::uint32_t four_cc_to_u32(const FourCC& code) {
  return (std::uint32_t{code.bytes[0]} << 24) | (std::uint32_t{code.bytes[1]} << 16) |
         (std::uint32_t{code.bytes[2]} << 8) | std::uint32_t{code.bytes[3]};
}
constexpr FourCC u32_to_four_cc(std::uint32_t v) {
  return FourCC(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

inline capnp::Data::Reader as_data(ByteView bytes) { return capnp::Data::Reader(bytes.data(), bytes.size()); }
inline Bytes copy_data(capnp::Data::Reader data) { return Bytes(data.begin(), data.end()); }

inline bool fits_u32(std::size_t n) { return n <= 0xffffffffu; }

// A struct's pointer field, present when the section reaches it and the word is not null.
// Indexing the section past its end is checked only in the library's debug mode: every untyped
// pointer read goes through these two.
inline bool has_pointer(capnp::AnyStruct::Reader s, unsigned index) {
  auto ptrs = s.getPointerSection();
  return index < ptrs.size() && !ptrs[index].isNull();
}

// A struct's pointer field as an untyped reader; nothing when the section does not reach it.
inline std::optional<capnp::AnyPointer::Reader> pointer_at(capnp::AnyStruct::Reader s, unsigned index) {
  auto ptrs = s.getPointerSection();
  if (index >= ptrs.size()) return std::nullopt;
  return ptrs[index];
}

}  // namespace brisel

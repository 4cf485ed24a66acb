#include "brisel-core/src/rpc_processor/coders/message_io.hpp"

#include <algorithm>
#include <cstring>

#include <capnp/serialize.h>

namespace brisel {

std::uint64_t rpc_traversal_limit_for(std::size_t words) {
  const std::uint64_t scaled = std::uint64_t{words} * kRpcTraversalFactor;
  return std::min(std::max(scaled, kRpcTraversalFloorWords), kRpcTraversalLimitWords);
}

RPCMessageReader::RPCMessageReader(kj::Array<capnp::word> words, capnp::ReaderOptions options)
    : words_(std::move(words)), reader_(std::make_unique<capnp::FlatArrayMessageReader>(words_.asPtr(), options)) {}

namespace {

// The word count of a received message, refused when it is empty or not a whole number of words.
RPCResult<std::size_t> received_word_count(ByteView bytes) {
  if (bytes.empty()) return Err(RPCError::protocol("message is empty"));
  if (bytes.size() % sizeof(capnp::word) != 0) return Err(RPCError::protocol("message is not a whole number of words"));
  return bytes.size() / sizeof(capnp::word);
}

capnp::ReaderOptions received_reader_options(std::size_t words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = rpc_traversal_limit_for(words);
  options.nestingLimit = kRpcNestingLimit;
  return options;
}

}  // namespace

RPCResult<std::unique_ptr<RPCMessageReader>> message_reader_from_bytes(ByteView bytes) {
  auto count = received_word_count(bytes);
  if (!count) return Err(std::move(count.error()));
  auto words = kj::heapArray<capnp::word>(*count);
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  const capnp::ReaderOptions options = received_reader_options(*count);
  return capnp_guard([&]() -> RPCResult<std::unique_ptr<RPCMessageReader>> {
    return std::make_unique<RPCMessageReader>(std::move(words), options);
  });
}

RPCResult<void> InlineMessageReader::open(ByteView bytes) {
  auto counted = received_word_count(bytes);
  if (!counted) return Err(std::move(counted.error()));
  const std::size_t count = *counted;
  kj::ArrayPtr<capnp::word> words;
  if (count <= kInlineWords) {
    words = kj::ArrayPtr<capnp::word>(inline_words_, count);
  } else {
    heap_words_ = kj::heapArray<capnp::word>(count);
    words = heap_words_.asPtr();
  }
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  const capnp::ReaderOptions options = received_reader_options(count);
  return capnp_guard([&]() -> RPCResult<void> {
    reader_.emplace(words, options);
    return {};
  });
}

namespace {

// The stream framing of a one-segment message, written straight into the result: the segment
// count less one and the segment's size in words (both 32-bit little-endian), then its words.
Bytes flat_bytes(capnp::MessageBuilder& message) {
  auto segments = message.getSegmentsForOutput();
  if (segments.size() != 1) {
    auto flat = capnp::messageToFlatArray(message);
    auto b = flat.asBytes();
    return Bytes(b.begin(), b.end());
  }
  const auto segment = segments[0].asBytes();
  Bytes out(8 + segment.size());
  const std::uint32_t words = static_cast<std::uint32_t>(segments[0].size());
  const std::uint8_t header[8] = {0, 0, 0, 0, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8),
                                  static_cast<std::uint8_t>(words >> 16), static_cast<std::uint8_t>(words >> 24)};
  std::memcpy(out.data(), header, sizeof header);
  if (segment.size() != 0) std::memcpy(out.data() + 8, segment.begin(), segment.size());
  return out;
}

constexpr std::size_t kScratchSegmentWords = 1024;

struct ThreadScratch {
  kj::Array<capnp::word> words = kj::heapArray<capnp::word>(kScratchSegmentWords);
  bool taken = false;
  ThreadScratch() { std::memset(words.begin(), 0, words.size() * sizeof(capnp::word)); }
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

namespace detail {

ScratchSegment::ScratchSegment() {
  auto& s = thread_scratch();
  if (s.taken) return;
  s.taken = true;
  words_ = s.words.asPtr();
}

ScratchSegment::~ScratchSegment() {
  if (words_.size() != 0) thread_scratch().taken = false;
}

}  // namespace detail

RPCResult<Bytes> message_to_single_segment_bytes(capnp::MessageBuilder& message) {
  return capnp_guard([&]() -> RPCResult<Bytes> {
    if (message.getSegmentsForOutput().size() == 1) return flat_bytes(message);
    auto root = message.getRoot<capnp::AnyPointer>().asReader();
    const auto words = root.targetSize().wordCount;
    if (words + 1 > 0xfffffffeu) return Err(RPCError::protocol_length_overflow("message too large"));
    capnp::MallocMessageBuilder copy(static_cast<unsigned>(words + 1), capnp::AllocationStrategy::FIXED_SIZE);
    copy.getRoot<capnp::AnyPointer>().set(root);
    if (copy.getSegmentsForOutput().size() != 1) return Err(RPCError::protocol("message did not fit one segment"));
    return flat_bytes(copy);
  });
}

}  // namespace brisel

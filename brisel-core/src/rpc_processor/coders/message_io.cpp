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

RPCResult<std::unique_ptr<RPCMessageReader>> message_reader_from_bytes(ByteView bytes) {
  if (bytes.empty()) return Err(RPCError::protocol("message is empty"));
  if (bytes.size() % sizeof(capnp::word) != 0) return Err(RPCError::protocol("message is not a whole number of words"));
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  std::memcpy(words.begin(), bytes.data(), bytes.size());
  capnp::ReaderOptions options;
  options.traversalLimitInWords = rpc_traversal_limit_for(words.size());
  options.nestingLimit = kRpcNestingLimit;
  return capnp_guard([&]() -> RPCResult<std::unique_ptr<RPCMessageReader>> {
    return std::make_unique<RPCMessageReader>(std::move(words), options);
  });
}

namespace {

Bytes flat_bytes(capnp::MessageBuilder& message) {
  auto flat = capnp::messageToFlatArray(message);
  auto b = flat.asBytes();
  return Bytes(b.begin(), b.end());
}

}  // namespace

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

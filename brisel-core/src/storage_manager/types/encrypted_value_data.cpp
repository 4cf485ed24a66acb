#include "brisel-core/src/storage_manager/types/encrypted_value_data.hpp"

#include <cstring>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/array.h>
#include <kj/exception.h>

// The schema's ValueData lives in the global namespace, apart from the API's brisel::ValueData.
#include "value_data.capnp.h"

namespace brisel {
namespace {

std::uint32_t kind_to_u32(const CryptoKind& k) {
  return (std::uint32_t{k.bytes[0]} << 24) | (std::uint32_t{k.bytes[1]} << 16) | (std::uint32_t{k.bytes[2]} << 8) |
         k.bytes[3];
}

CryptoKind u32_to_kind(std::uint32_t v) {
  return CryptoKind(std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                                static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

Bytes to_bytes(capnp::Data::Reader d) { return Bytes(d.begin(), d.end()); }

// A word-aligned copy of the message bytes for the reader.
kj::Array<capnp::word> aligned_copy(ByteView bytes) {
  auto words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
  if (!bytes.empty()) std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
  return words;
}

template <class F>
auto with_reader(const Bytes& bytes, F&& f) {
  auto words = aligned_copy(bytes);
  capnp::FlatArrayMessageReader reader(words.asPtr());
  return f(reader.getRoot<::ValueData>());
}

}  // namespace

APIResult<EncryptedValueData> EncryptedValueData::create(std::optional<ValueSeqNum> seq, ByteView data,
                                                         const PublicKey& writer, std::optional<Bytes> nonce) {
  if (!seq) return Err(BriselAPIError::generic("invalid sequence number"));
  if (data.size() > kMaxValueDataSize) return Err(BriselAPIError::generic("invalid size"));
  // All 32 bits set is how the stored form says "no number": written, it would read back as none,
  // and the next write of the subkey would start again at 0 below what other nodes hold. The
  // reader refuses it the same way (from_message_bytes).
  if (*seq == kInvalidValueSeqNum) return Err(BriselAPIError::internal("invalid seq"));
  // Nodes compare values as bytes, so every value is one segment: the first segment is sized for
  // the data plus the few words of the struct, writer and nonce.
  const std::size_t nonce_size = nonce ? nonce->size() : 0;
  const auto first_segment_words =
      static_cast<unsigned>((data.size() + writer.value.bytes.size() + nonce_size) / sizeof(capnp::word) + 32);
  capnp::MallocMessageBuilder message(first_segment_words);
  auto root = message.initRoot<::ValueData>();
  root.setSeq(*seq);
  root.setData(capnp::Data::Reader(data.data(), data.size()));
  auto w = root.initWriter();
  w.setKind(kind_to_u32(writer.kind));
  w.setKey(capnp::Data::Reader(writer.value.bytes.data(), writer.value.bytes.size()));
  if (nonce) root.initNonce().setNonce(capnp::Data::Reader(nonce->data(), nonce->size()));
  auto flat = capnp::messageToFlatArray(message);
  auto flat_bytes = flat.asBytes();
  return EncryptedValueData(Bytes(flat_bytes.begin(), flat_bytes.end()));
}

Result<EncryptedValueData, std::string> EncryptedValueData::from_message_bytes(ByteView bytes) {
  if (bytes.size() % sizeof(capnp::word) != 0) return Err(std::string("message is not a whole number of words"));
  if (bytes.empty()) return Err(std::string("message is empty"));
  Bytes kept(bytes.begin(), bytes.end());
  std::string fault;
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
                auto words = aligned_copy(kept);
                capnp::FlatArrayMessageReader reader(words.asPtr());
                // Values are compared as bytes between nodes, and words past the last segment
                // would only pad a value out towards the size limit.
                if (reader.getEnd() != words.end()) {
                  fault = "message has trailing data";
                  return;
                }
                auto root = reader.getRoot<::ValueData>();
                if (root.getSeq() == kInvalidValueSeqNum) {
                  fault = "invalid seq";
                  return;
                }
                (void)root.getData();
                if (!root.hasWriter()) {
                  fault = "missing writer";
                  return;
                }
                (void)root.getWriter().getKey();
                if (root.hasNonce()) (void)root.getNonce().getNonce();
              })) {
    return Err(std::string(e->getDescription().cStr()));
  }
  if (!fault.empty()) return Err(fault);
  return EncryptedValueData(std::move(kept));
}

ValueSeqNum EncryptedValueData::seq() const {
  return with_reader(bytes_, [](::ValueData::Reader r) { return r.getSeq(); });
}

Bytes EncryptedValueData::data() const {
  return with_reader(bytes_, [](::ValueData::Reader r) { return to_bytes(r.getData()); });
}

std::size_t EncryptedValueData::data_size() const {
  return with_reader(bytes_, [](::ValueData::Reader r) { return static_cast<std::size_t>(r.getData().size()); });
}

PublicKey EncryptedValueData::writer() const {
  return with_reader(bytes_, [](::ValueData::Reader r) {
    auto w = r.getWriter();
    return PublicKey{u32_to_kind(w.getKind()), BarePublicKey(to_bytes(w.getKey()))};
  });
}

std::optional<Bytes> EncryptedValueData::nonce() const {
  return with_reader(bytes_, [](::ValueData::Reader r) -> std::optional<Bytes> {
    if (!r.hasNonce()) return std::nullopt;
    return to_bytes(r.getNonce().getNonce());
  });
}

}  // namespace brisel

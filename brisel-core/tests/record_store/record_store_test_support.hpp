/*
 * Builds test inputs from small fill bytes instead of real cryptography, so equal arguments give
 * equal contents and a test can predict them. Signatures are plain filler bytes and are not
 * computed from the data they accompany. The helpers stack: new_record takes its descriptor from
 * descriptor, which draws on public_key and signature.
 */
#pragma once
// Fixtures of the record store tests: record keys, descriptors with DFLT schemas, signed values of
// chosen sizes, and records built from them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/storage_manager/record_store/record.hpp"
#include "brisel-core/src/storage_manager/record_store/record_table_keys.hpp"

namespace brisel::rs_test {

// Passing a len other than 32 gives a key of another length; record_key(1) is 32 bytes of 0x01.
inline OpaqueRecordKey record_key(std::uint8_t fill, CryptoKind kind = CRYPTO_KIND_BRS0, std::size_t len = 32) {
  OpaqueRecordKey k;
  k.kind = kind;
  k.value = BareOpaqueRecordKey(Bytes(len, fill));
  return k;
}

inline RecordTableKey table_key(std::uint8_t fill) { return RecordTableKey{record_key(fill)}; }

inline PublicKey public_key(std::uint8_t fill) {
  PublicKey p;
  p.kind = CRYPTO_KIND_BRS0;
  p.value = BarePublicKey(Bytes(32, fill));
  return p;
}

inline Signature signature(std::uint8_t fill) {
  Signature s;
  s.kind = CRYPTO_KIND_BRS0;
  s.value = BareSignature(Bytes(64, fill));
  return s;
}

// One owner byte fills both key and signature: owner 1 gives 32 and 64 bytes of 0x01.
inline std::shared_ptr<const SignedValueDescriptor> descriptor(std::uint16_t o_cnt, std::uint8_t owner = 1) {
  auto d = std::make_shared<SignedValueDescriptor>();
  d->owner = public_key(owner);
  d->schema_data = encode_dht_schema(DHTSchema{DHTSchemaDFLT{o_cnt}});
  d->signature = signature(owner);
  return d;
}

// A value whose data is `data_len` bytes of `fill`.
inline SharedSignedValueData value(ValueSeqNum seq, std::size_t data_len, std::uint8_t fill = 0x5a) {
  // Writer and signature fills are fixed at 9 and 7, so values differ only by seq, length and
  // fill.
  auto evd = EncryptedValueData::create(seq, Bytes(data_len, fill), public_key(9), std::nullopt);
  EXPECT_TRUE(evd.has_value());
  return std::make_shared<const SignedValueData>(SignedValueData{*evd, signature(7)});
}

inline SharedRecordData record_data(SharedSignedValueData v) {
  return std::make_shared<const RecordData>(RecordData{std::move(v)});
}

// Local store tests must name LocalRecordDetail explicitly, since the default suits the remote
// store.
template <class Detail = RemoteRecordDetail>
Record<Detail> new_record(std::uint16_t o_cnt, Timestamp ts = 1000, std::uint8_t owner = 1) {
  auto r = make_record<Detail>(ts, descriptor(o_cnt, owner), Detail{});
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

}  // namespace brisel::rs_test

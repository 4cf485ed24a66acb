#pragma once
// Bootstrap records: the text forms that name a well-known node (its public keys, envelope
// versions and dial info), version 0 ("0|versions|keys|host|dialinfos") and version 1 (the same,
// then a timestamp, extra fields and a signature over everything before it), their parsers, the
// merge of records of one node and the processing of a list of texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel-core/src/network_manager/bootstrap/dial_info_converter.hpp"
#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"

namespace brisel {

struct BootstrapRecord {
  PublicKeyGroup public_keys;
  // Sorted by their bytes, no duplicates.
  std::vector<FourCC> envelope_support;
  // Class Direct; sorted.
  std::vector<DialInfoDetail> dial_info_details;
  std::optional<std::uint64_t> timestamp_secs;
  std::vector<std::string> extra;

  static BootstrapRecord make(PublicKeyGroup public_keys, std::vector<FourCC> envelope_support,
                              std::vector<DialInfoDetail> dial_info_details, std::optional<std::uint64_t> timestamp_secs,
                              std::vector<std::string> extra);
  // Folds `other` into this record.
  void merge(BootstrapRecord other);
  // "BootstrapRecord { public_keys: [...], envelope_support: [...], dial_info_details: [...], ... }"
  std::string debug_string() const;
  friend bool operator==(const BootstrapRecord&, const BootstrapRecord&) = default;
};

// Checks signatures: the group of keys that verified, nothing when one did not, or an error
// (verify_signatures of the cryptography component).
using BootstrapSignatureCheck = std::function<APIResult<std::optional<PublicKeyGroup>>(
    const std::vector<PublicKey>& keys, ByteView data, const std::vector<Signature>& signatures)>;

// An error text, nothing (another version, or no dial info resolved), or the record.
Result<std::optional<BootstrapRecord>, std::string> bootstrap_record_from_v0_txt(const DialInfoConverter& converter,
                                                                                std::string_view text);
// With no signing keys the signature is decoded but not checked.
Result<std::optional<BootstrapRecord>, std::string> bootstrap_record_from_v1_txt(
    const DialInfoConverter& converter, std::string_view text, const std::vector<PublicKey>& signing_keys,
    const BootstrapSignatureCheck& check);

// Every text parsed (the first error fails the list), then records sharing a key merged.
Result<std::vector<BootstrapRecord>, std::string> process_bootstrap_records_v0(const DialInfoConverter& converter,
                                                                               const std::vector<std::string>& texts);
Result<std::vector<BootstrapRecord>, std::string> process_bootstrap_records_v1(const DialInfoConverter& converter,
                                                                               const std::vector<std::string>& texts,
                                                                               const std::vector<PublicKey>& signing_keys,
                                                                               const BootstrapSignatureCheck& check);

// The record version for the choice of scheme: the text before the first "|" as written (a "+"
// allowed), 0 when there is no "|"; an error text when it is not an unsigned 8-bit number.
Result<std::uint8_t, std::string> bootstrap_txt_version(std::string_view text);

}  // namespace brisel

// libFuzzer over the stored and exchanged record documents: address book, contact card, roster,
// root-key envelope, snapshots, group records, recovery records, MLS state and claim, auxiliary
// record. The first byte picks the reader; an accepted document must write back (compact and
// indented) to texts that read to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/records/auxiliary.hpp"
#include "src/records/group.hpp"
#include "src/records/mls_state.hpp"
#include "src/records/recovery.hpp"
#include "src/records/snapshot.hpp"

namespace fuzz_records_documents {

namespace {
using zantle::records::decode_record_json;

template <class T>
void check(std::string_view text) {
  auto first = decode_record_json<T>(text);
  if (!first) return;
  auto compact = zantle::records::encode_record_compact(*first);
  if (!compact) return;  // a text that is not UTF-8 is refused by the writer
  auto indented = zantle::records::encode_record_indented(*first);
  if (!indented) __builtin_trap();
  for (const auto* written : {&*compact, &*indented}) {
    auto second = decode_record_json<T>(written->view());
    if (!second) __builtin_trap();
    auto again = zantle::records::encode_record_compact(*second);
    if (!again || again->view() != compact->view()) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 14) {
    case 0: check<zantle::AddressBook>(text); break;
    case 1: check<zantle::ContactShareCard>(text); break;
    case 2: check<zantle::SignedDeviceRoster>(text); break;
    case 3: check<zantle::RootKeyEnvelope>(text); break;
    case 4: check<zantle::SnapshotPayload>(text); break;
    case 5: check<zantle::EncryptedDeviceSnapshot>(text); break;
    case 6: check<zantle::PairingBootstrapPayload>(text); break;
    case 7: check<zantle::GroupRecord>(text); break;
    case 8: check<zantle::GroupIndex>(text); break;
    case 9: check<zantle::RecoveryEnvelope>(text); break;
    case 10: check<zantle::RecoveryPayload>(text); break;
    case 11: check<zantle::PersistentMlsState>(text); break;
    case 12: check<zantle::MlsIdentityClaim>(text); break;
    default: check<zantle::AuxiliaryRecord>(text); break;
  }
  return 0;
}

}  // namespace fuzz_records_documents

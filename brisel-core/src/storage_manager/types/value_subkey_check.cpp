/*
 * Decides whether a value may stand at a subkey of a record. The schema's total subkey count gives
 * the size limit, and the subkey's position gives the key that must have written the value. Owner
 * subkeys come first and are matched against the owner's full key; member subkeys follow in the
 * order of the member list and are matched by derived member id. The size is checked last in each
 * branch.
 */
#include "brisel-core/src/storage_manager/types/value_subkey_check.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::size_t kShownValueBytes = 64;

// The data as messages show it: its first bytes, as text when every byte of the data is
// printable ASCII, else as lower-case hex, and "..." when there is more.
std::string shown_value_data(ByteView data) {
  // Judged over the whole data, not just the shown part, so one unprintable byte at the end turns
  // the preview to hex.
  const bool printable = std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b >= 0x20 && b <= 0x7e; });
  const std::size_t n = std::min(data.size(), kShownValueBytes);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (printable) {
      out += static_cast<char>(data[i]);
    } else {
      out += fmt::format("{:02x}", data[i]);
    }
  }
  if (data.size() > kShownValueBytes) out += "...";
  return out;
}

BriselAPIError out_of_range(ValueSubkey subkey) {
  return BriselAPIError::invalid_argument("subkey out of range", "subkey", std::to_string(subkey));
}

APIResult<void> check_size(const EncryptedValueData& value, std::size_t limit) {
  if (value.data_size() <= limit) return {};
  const Bytes data = value.data();
  return Err(BriselAPIError::invalid_argument("value too big", "data", shown_value_data(data)));
}

std::size_t limit_for_count(std::uint64_t count) {
  // Also keeps the division below from dividing by zero.
  if (count == 0) return 0;
  // Up to 32 subkeys each get the full 32768 bytes; with 100 the share is 1048576 / 100 = 10485,
  // rounded down.
  return std::min<std::size_t>(kMaxRecordDataSize / count, kMaxSubkeyValueSize);
}

}  // namespace

std::size_t schema_subkey_value_limit(const DHTSchema& schema) {
  return limit_for_count(dht_schema_subkey_count(schema));
}

APIResult<void> check_value_for_subkey(const MemberIdDerivation& member_id_of, const DHTSchema& schema,
                                       const PublicKey& owner, ValueSubkey subkey, const EncryptedValueData& value) {
  if (const auto* dflt = std::get_if<DHTSchemaDFLT>(&schema)) {
    if (subkey >= dflt->o_cnt) return Err(out_of_range(subkey));
    const PublicKey writer = value.writer();
    if (writer != owner) {
      return Err(BriselAPIError::invalid_argument("wrong writer", "writer",
                                                  fmt::format("{} != {}", debug_form(writer), debug_form(owner))));
    }
    return check_size(value, limit_for_count(dflt->o_cnt));
  }
  const auto& smpl = std::get<DHTSchemaSMPL>(schema);
  // One pass for the total; 32 bits as the schema's own count is kept.
  std::uint32_t total = smpl.o_cnt;
  for (const auto& m : smpl.members) total += m.m_cnt;
  const std::size_t limit = limit_for_count(total);
  const PublicKey writer = value.writer();
  if (subkey < smpl.o_cnt) {
    if (writer != owner) {
      return Err(BriselAPIError::invalid_argument("wrong writer", "writer", debug_form(writer)));
    }
    return check_size(value, limit);
  }
  auto member_id = member_id_of(writer);
  if (!member_id) return Err(member_id.error());
  // Cannot wrap, since subkeys below o_cnt have returned above.
  std::uint32_t remainder = subkey - smpl.o_cnt;
  const DHTSchemaSMPLMember* owning = nullptr;
  for (const auto& m : smpl.members) {
    // With o_cnt 2 and members of 3 and 4 subkeys, subkey 6 leaves 4; the first member takes 3
    // off, and the 1 left falls within the second. Subkey 9 leaves 7, runs past both and finds no
    // owner.
    if (m.m_cnt > remainder) {
      owning = &m;
      break;
    }
    remainder -= m.m_cnt;
  }
  if (!owning) return Err(out_of_range(subkey));
  if (owning->m_key.bytes != member_id->value.bytes) {
    return Err(BriselAPIError::invalid_argument("wrong writer", "writer", debug_form(writer)));
  }
  return check_size(value, limit);
}

}  // namespace brisel

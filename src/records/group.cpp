#include "src/records/group.hpp"

#include <tuple>

#include "src/records/text_forms.hpp"

namespace zantle {

using brisel::Err;
using brisel::Result;

Result<records::EncodedRecord, std::string> encode_group_membership_body(const GroupMembershipBody& body) {
  auto out = records::encode_record_compact(body);
  if (!out) return Err(std::string("Could not encode signed group membership."));
  return out;
}
bool compare_member_pairs(const GroupMember& a, const GroupMember& b) {
  return !(std::tie(b.identity_id, b.device_id) < std::tie(a.identity_id, a.device_id));
}

Result<records::EncodedRecord, std::string> encode_signed_group_membership(const SignedGroupMembership& m) {
  return records::encode_record_compact(m);
}
Result<records::EncodedRecord, std::string> encode_group_record(const GroupRecord& record) {
  auto out = records::encode_record_compact(record);
  if (!out) return Err(std::string("Could not encode private group state."));
  return out;
}
Result<records::EncodedRecord, std::string> encode_group_index(const GroupIndex& index) {
  auto out = records::encode_record_compact(index);
  if (!out) return Err(std::string("Could not encode private group state."));
  return out;
}

Result<void, std::string> validate_group_id(std::string_view text) {
  const auto u = parse_uuid(text);
  if (!u) return Err(std::string("The group identifier is invalid."));
  if (uuid_is_nil(*u) || uuid_text(*u) != text) return Err(std::string("The group identifier is not canonical."));
  return {};
}

bool group_title_allowed(std::string_view title) {
  if (title.empty() || title.size() > 128) return false;
  if (trim_unicode_white_space(title).size() != title.size()) return false;
  std::size_t i = 0;
  while (i < title.size()) {
    const char32_t c = next_code_point(title, i);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
  }
  return true;
}

Result<void, std::string> check_group_member(const GroupMember& member, const CredentialVerifier& verify) {
  const std::string refused = "The group member does not match a root-authorized device.";
  if (member.identity_id != member.credential.body.identity_id || member.device_id != member.credential.body.device_id) {
    return Err(refused);
  }
  auto valid = verify(member.credential, member.identity_id);
  if (!valid) return Err(valid.error());
  if (!*valid) return Err(refused);
  return {};
}

Result<void, std::string> validate_group_membership(const SignedGroupMembership& m, const CredentialVerifier& verify) {
  const auto& b = m.body;
  if (auto id = validate_group_id(b.group_id); !id) return id;
  if (b.version != 1 || b.epoch == 0 || b.epoch == UINT64_MAX || !group_title_allowed(b.title) ||
      b.members.size() < 2 || b.members.size() > 8 || m.signature.empty() || m.signature.size() > 1024) {
    return Err(std::string("The signed group membership is outside supported limits."));
  }
  const GroupMember admin{b.admin_identity_id, b.admin_device_id, b.admin_credential};
  if (auto ok = check_group_member(admin, verify); !ok) return ok;
  bool admin_listed = false;
  for (const auto& member : b.members) admin_listed = admin_listed || member == admin;
  if (!admin_listed) return Err(std::string("The group administrator must be an active member."));
  for (std::size_t i = 0; i < b.members.size(); ++i) {
    if (auto ok = check_group_member(b.members[i], verify); !ok) return ok;
    if (i > 0) {
      // Strictly increasing: a member equal to or before the one ahead of it is refused.
      if (compare_member_pairs(b.members[i], b.members[i - 1])) {
        return Err(std::string("Group members must have unique canonical ordering."));
      }
    }
  }
  auto encoded = encode_signed_group_membership(m);
  if (!encoded) return Err(std::string("Could not encode group membership."));
  if (encoded->size() > kMaxSignedGroupMembershipBytes) return Err(std::string("The signed group membership is too large."));
  return {};
}

Result<std::string, std::string> membership_digest(const SignedGroupMembership& m, const CredentialVerifier& verify) {
  if (auto ok = validate_group_membership(m, verify); !ok) return Err(ok.error());
  auto body = encode_group_membership_body(m.body);
  if (!body) return Err(body.error());
  return sha256_base64url(body->bytes());
}

}  // namespace zantle

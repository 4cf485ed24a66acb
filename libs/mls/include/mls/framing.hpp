#pragma once
// Message framing: signatures over FramedContentTBS, membership tags, PrivateMessage protection.
#include "mls/key_schedule.hpp"

namespace mls {

// Carries the application data of application messages, so it is a wiping buffer.
SecretBytes framed_content_tbs(WireFormat wire_format, const FramedContent& content, const GroupContext& context);
Bytes sign_framed_content(const Signer& signer, WireFormat wire_format, const FramedContent& content,
                          const GroupContext& context);
bool verify_framed_content(BytesView signature_key, WireFormat wire_format, const FramedContent& content,
                           const GroupContext& context, BytesView signature);
Bytes membership_tag(BytesView membership_key, const PublicMessage& message, const GroupContext& context);

Result<PrivateMessage> protect(const FramedContent& content, const FramedContentAuthData& auth, SecretTree& tree,
                               BytesView sender_data_secret, std::size_t padding);

// Application data lives in plain bytes inside FramedContent; these wipe it once it is done with.
void wipe_application_data(FramedContent& content);
class ApplicationDataWipe {
 public:
  explicit ApplicationDataWipe(FramedContent& content) : content_(content) {}
  ApplicationDataWipe(const ApplicationDataWipe&) = delete;
  ApplicationDataWipe& operator=(const ApplicationDataWipe&) = delete;
  ~ApplicationDataWipe() { wipe_application_data(content_); }

 private:
  FramedContent& content_;
};

struct Unprotected {
  FramedContent content;
  FramedContentAuthData auth;
  std::uint32_t generation = 0;
};
// Decrypts sender data and content; the signature is left for the caller to verify.
Result<Unprotected> unprotect(const PrivateMessage& message, SecretTree& tree, BytesView sender_data_secret,
                              const RatchetLimits& limits);

}  // namespace mls

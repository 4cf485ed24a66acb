#pragma once
// The identity's keys: the root (identity) keypair whose public text is the identity ID, each
// device's BRS0 keypair and X25519 encryption key, the root-signed credential that ties them
// together, and the BRS0 signature (Ed25519ph, context "BRS0_SIGN") every signed record uses.
//
// A keypair travels as "keypair text": the JSON string of the typed keypair text
// ("BRS0:<public>:<secret>"). Every buffer that holds such a text or key bytes is wiped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brisel-core/src/types/typed_keys.hpp"
#include "brisel-tools/src/bytes.hpp"
#include "brisel-tools/src/result.hpp"
#include "brisel-tools/src/secret.hpp"
#include "src/identity/root_key_authorization.hpp"
#include "src/records/identity.hpp"

namespace zantle {

using brisel::SecretString;

template <class T>
using IdResult = brisel::Result<T, std::string>;

struct LocalDeviceKeys {
  SecretString identity_keypair;
  SecretString device_keypair;
  SecretString device_encryption_key;
  DeviceCredential device_credential;
  std::string identity_id;
  std::string device_id;
};

// The keypair of a keypair text (JSON string, white space around allowed), or nothing.
std::optional<brisel::KeyPair> parse_keypair_text(std::string_view text);

IdResult<std::string> identity_id_from_keypair(std::string_view keypair_text);
IdResult<LocalDeviceKeys> generate_identity_keys(const RootKeyAuthorization& authorization);
IdResult<LocalDeviceKeys> create_device_keys(std::string_view identity_keypair_text);
// `label` names the key in the error ("identity" or "device").
IdResult<SecretString> encode_keypair_text(const brisel::KeyPair& keypair, std::string_view label);
IdResult<bool> device_keypair_matches_credential(std::string_view identity_id, std::string_view device_keypair_text,
                                                 const DeviceCredential& credential);
IdResult<brisel::Signature> sign_with_root_key(const brisel::KeyPair& keypair, brisel::ByteView message);
IdResult<bool> verify_brs0_signature(const brisel::PublicKey& key, brisel::ByteView message,
                                     const brisel::Signature& signature);
// 32 bytes of strict unpadded base64url, or `message` + ".".
IdResult<brisel::SecretBytes> decode_key32_base64url(std::string_view text, std::string_view message);
bool is_key32_base64url(std::string_view text);

// A label, one zero byte, then the body: the signed form of every record.
brisel::Bytes labelled_message(std::string_view label, std::string_view body);
// A version-2 credential for a device, signed by the identity keypair at the current time.
IdResult<DeviceCredential> issue_device_credential(std::string_view identity_keypair_text,
                                                   std::string_view device_id,
                                                   std::string_view encryption_public_key);
// 32 bytes of unpadded base64url that are not all zero.
bool is_valid_encryption_key_text(std::string_view text);
// A fresh X25519 key pair: the secret and the public key as unpadded base64url texts.
struct EncryptionKeyPairText {
  SecretString secret;
  std::string public_key;
};
EncryptionKeyPairText generate_encryption_key_pair();

}  // namespace zantle

/*
 * Fixtures and their check build the signed message through the same two helpers, so they agree on
 * its bytes. A TestIdentity holds a root key pair, and its root signs the credential of a device.
 * The verifier needs no TestIdentity: it reads the root public key out of the identity id text.
 */
#pragma once
// Real BRS0 (Ed25519ph) signing for test fixtures: makes root-signed device credentials and checks
// them the way the identity subsystem does (label, one zero byte, compact body).
#include <string>

#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "src/records/group.hpp"

namespace zantle::records::testing {

// Version 1 alone selects the V1 label; 0 or 3 would get the V2 one.
inline std::string credential_label(const DeviceCredentialBody& b) {
  return b.version == 1 ? "ZANTLE-DEVICE-CREDENTIAL-V1" : "ZANTLE-DEVICE-CREDENTIAL-V2";
}

// The zero byte marks where the label ends: "AB" with "C" and "A" with "BC" give different bytes.
inline brisel::Bytes signing_bytes(std::string_view label, std::string_view body) {
  brisel::Bytes out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct TestIdentity {
  brisel::KeyPair root = brisel::standalone_brs0().generate_keypair();
  std::string id() const { return brisel::typed_key_display(brisel::keypair_public_key(root)); }

  DeviceCredential credential(const brisel::KeyPair& device) const {
    const std::string device_id = brisel::typed_key_display(brisel::keypair_public_key(device));
    // The signature stays empty until the body is signed; it lies outside `body`, so filling it in
    // leaves the signed bytes unchanged.
    DeviceCredential c{{2, id(), device_id, device_id, std::string(43, 'A'), 1700000000}, ""};
    auto body = encode_record_compact(c.body);
    auto sig = brisel::standalone_brs0().sign(brisel::keypair_public_key(root), brisel::keypair_secret_key(root),
                                              signing_bytes(credential_label(c.body), body->view()));
    c.root_signature = brisel::typed_key_display(*sig);
    return c;
  }
};

// Verifies the root signature of a credential for an identity.
inline CredentialVerifier real_credential_verifier() {
  return [](const DeviceCredential& c, std::string_view identity_id) -> brisel::Result<bool, std::string> {
    // Another identity's credential is a plain false, decided before any key text is parsed.
    if (c.body.identity_id != identity_id) return false;
    auto key = brisel::typed_from_text<brisel::PublicKey>(identity_id);
    auto sig = brisel::typed_from_text<brisel::Signature>(c.root_signature);
    if (!key || !sig) return brisel::Err(std::string("The identity key text is malformed."));
    auto body = encode_record_compact(c.body);
    if (!body) return brisel::Err(body.error());
    auto ok = brisel::standalone_brs0().verify(*key, signing_bytes(credential_label(c.body), body->view()), *sig);
    return ok && *ok;
  };
}

}  // namespace zantle::records::testing

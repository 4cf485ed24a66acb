/*
 * Joins the record's fields with pipes and appends a BRS0 signature over exactly those bytes.
 */
#include "e2e/harness/bootstrap_txt.hpp"

#include "brisel-core/src/crypto/brs0/brs0.hpp"
#include "brisel-core/src/types/base64url.hpp"
#include "brisel-tools/src/panic.hpp"

namespace zantle::e2e {

std::string signed_bootstrap_txt(const brisel::KeyPair& signer, const std::string& node_key, const std::string& address,
                                 const std::string& protocols, std::uint64_t unix_seconds) {
  // The closing pipe is part of the signed bytes, so a checker must include it. The fields are not
  // escaped: a pipe inside one would shift those after it.
  const std::string body = "1|0|" + node_key + "|" + address + "|" + protocols + "|" + std::to_string(unix_seconds) + "|";
  const auto& brs0 = brisel::standalone_brs0();
  auto sig = brs0.sign(brisel::keypair_public_key(signer), brisel::keypair_secret_key(signer),
                       brisel::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!sig) throw brisel::Panic("bootstrap record signature failed: " + sig.error().to_string());
  return body + "BRS0:" + brisel::encode_base64url(sig->value.view());
}

}  // namespace zantle::e2e

#pragma once
// The sealing of one route layer: the layer's plaintext is encrypted where it lies, its tag appended
// in room the caller reserved, so that building a route allocates no new buffer per hop. The job
// owns everything it reads; moved to the CPU pool it takes its buffer along instead of a copy.
#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/crypto/crypto_system.hpp"

namespace brisel {

struct HopEncryptionJob {
  Bytes body;  // the plaintext; the sealed body is this buffer, grown by the tag
  Nonce nonce;
  SharedSecret secret;
  Bytes associated_data;
  CryptoSystemPtr system;
};

// One in-place AEAD encryption of the body: the body followed by its 16-byte tag, or the
// cryptosystem's error. Either way the job's secret is wiped and the rest released before it returns.
APIResult<Bytes> encrypt_hop_data_in_place(HopEncryptionJob job);

// The same, run where the crypto guard runs work of that size: inline, inline then one yield, or
// on the CPU pool.
boost::asio::awaitable<APIResult<Bytes>> seal_hop_data(HopEncryptionJob job);

}  // namespace brisel

@0xbf1ca14a5ff6ccaa;
# A DHT subkey value as stored and exchanged: the message whose bytes an EncryptedValueData keeps.

struct TypedPublicKey {
  kind @0 :UInt32;   # the crypto kind's four bytes as a big-endian number
  key @1 :Data;
}

struct Nonce {
  nonce @0 :Data;
}

struct ValueData {
  seq @0 :UInt32;          # 4294967295 is never a stored sequence number
  data @1 :Data;           # pointer 0
  writer @2 :TypedPublicKey;  # pointer 1
  nonce @3 :Nonce;         # pointer 2; absent for unencrypted values
}

#pragma once
// What a group remembers between calls (stored as one record); internal to the library and its tests.
#include <map>

#include "mls/group.hpp"
#include "mls/key_schedule.hpp"
#include "mls/tree.hpp"

namespace mls {

struct Group::State {
  GroupConfig config;
  GroupContext context;
  Bytes interim_transcript_hash;
  PublicTree tree;
  std::uint32_t own_leaf = 0;
  std::map<std::uint32_t, SecretBytes> private_keys;  // node index -> HPKE private key
  SecretBytes sender_data_secret, membership_key, confirmation_key, exporter_secret, epoch_authenticator,
      init_secret;
  SecretTree secret_tree;

  void set_epoch_secrets(EpochSecrets& s) {
    sender_data_secret = std::move(s.sender_data_secret);
    membership_key = std::move(s.membership_key);
    confirmation_key = std::move(s.confirmation_key);
    exporter_secret = std::move(s.exporter_secret);
    epoch_authenticator = std::move(s.epoch_authenticator);
    init_secret = std::move(s.init_secret);
    secret_tree = SecretTree(s.encryption_secret.view(), tree.leaf_count());
  }
  RatchetLimits limits() const { return {config.out_of_order_tolerance, config.maximum_forward_distance}; }
  const LeafNode& own_leaf_node() const { return *tree.leaf(own_leaf); }
};

}  // namespace mls

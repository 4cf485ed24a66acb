// libFuzzer target: every decoder the MLS library applies to received or stored bytes. Whatever
// decodes must re-encode to the same bytes; ratchet trees that decode also go through the tree checks.
#include <cstdint>
#include <cstdlib>

#include <mls/mls.hpp>
#include <mls/tree.hpp>

namespace fuzz_mls_decode {

namespace {

template <class T>
void round_trip(const mls::Result<T>& decoded, mls::BytesView input) {
  if (!decoded) return;
  const mls::Bytes again = mls::encode(*decoded);
  if (again.size() != input.size() || !std::equal(again.begin(), again.end(), input.begin())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the decoder, so one corpus covers all of them.
  const mls::BytesView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip(mls::decode_mls_message(input), input); break;
    case 1: round_trip(mls::decode_key_package(input), input); break;
    case 2: {
      auto tree = mls::decode_ratchet_tree(input);
      round_trip(tree, input);
      if (tree) {
        if (auto pub = mls::PublicTree::from_extension(*tree)) {
          (void)pub->tree_hash();
          (void)pub->validate(input.first(std::min<std::size_t>(input.size(), 8)));
        }
      }
      break;
    }
    default: {
      round_trip(mls::decode<mls::GroupSecrets>(input), input);
      // The same bytes as a stored group value, as the application's saved state hands it back.
      mls::MemoryStorage storage;
      const mls::Bytes id{'g'};
      if (storage.insert_new(mls::group_storage_key(id), mls::SecretBytes(input))) (void)mls::Group::load(storage, id);
      break;
    }
  }
  return 0;
}

}  // namespace fuzz_mls_decode

// libFuzzer over attachment broker requests: any bytes parsed as JSON and served by the broker
// against a scratch store, for an address book with one unverified contact.
#include <sodium.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "brisel-core/testing/scratch_folder.hpp"
#include "src/attachments/attachment_broker.hpp"

namespace attachment_broker_fuzz {

using namespace zantle;

struct Scratch {
  std::optional<secure_store::SecureStore> store;
  AddressBook book;
};

Scratch& scratch() {
  static Scratch s = [] {
    Scratch out;
    if (sodium_init() < 0) return out;
    // Made before the store, so removed at exit after the store has closed.
    const std::filesystem::path folder = brisel::testing::process_scratch_folder("zantle-fuzz-broker-");
    brisel::SecretBytes key(32);
    key.span()[0] = 5;
    auto opened = secure_store::open_secure_state_database_with_key(folder / "secure-state.db", std::move(key));
    if (!opened) return out;
    out.store.emplace(std::move(*opened));
    out.book.identity_id = "ZZZ0-identity-a";
    out.book.device_id = "ZZZ0-device-a";
    SavedContact c;
    c.id = 1;
    c.zantle_address = "ZZZ0-identity-b";
    out.book.contacts.push_back(std::move(c));
    return out;
  }();
  return s;
}

}  // namespace attachment_broker_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace attachment_broker_fuzz;
  Scratch& s = scratch();
  if (!s.store) return 0;
  const auto request = nlohmann::json::parse(data, data + size, nullptr, false);
  if (request.is_discarded()) return 0;
  auto outcome = attachments::handle_attachment_broker_request(s.book, *s.store, request, 1700000000);
  if (outcome.kind == attachments::BrokerOutcome::Kind::Failed && outcome.message.empty()) __builtin_trap();
  return 0;
}

#include "src/secure_store/connection_memory.hpp"

#include "brisel-tools/src/secret.hpp"

namespace zantle::secure_store {

OpenedMessage::~OpenedMessage() { brisel::secure_wipe(message.content.data(), message.content.size()); }

void ConnectionMemoryDrop::operator()(ConnectionMemory* memory) const noexcept { delete memory; }

ConnectionMemory& connection_memory(SecureStore& store) {
  if (!store.memory) store.memory.reset(new ConnectionMemory());
  return *store.memory;
}

}  // namespace zantle::secure_store

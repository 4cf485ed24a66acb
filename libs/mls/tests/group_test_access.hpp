#pragma once
// Test-only access to what a group keeps inside: handshake messages the library never sends itself,
// and the group's state for checks made from first principles.
#include "libs/mls/src/group_state.hpp"
#include "mls/group.hpp"

namespace mls {
struct GroupTestAccess {
  static Result<Bytes> send_handshake(Group& g, Storage& s, const Signer& signer,
                                      std::variant<Bytes, Proposal, Commit> body) {
    const Bytes tag = std::holds_alternative<Commit>(body) ? Bytes(32, 7) : Bytes{};
    return g.send_private(s, signer, std::move(body), {}, tag);
  }
  static const Group::State& state(const Group& g) { return *g.state_; }
};
}  // namespace mls

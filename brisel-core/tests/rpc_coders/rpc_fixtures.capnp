@0xdd5a44dc4029952f;
# Test-only structs laid out like the RPC schema's, with the concrete types that the schema leaves
# open (AnyStruct bodies) or types a peer may send in place of the declared ones, so the capnp
# tool can write fixtures from text.
using R = import "/brisel-core/src/schema/rpc.capnp";

struct AddressV6 { type @0 :UInt32; value @1 :R.AddressIPV6; }
struct AddressV4 { type @0 :UInt32; value @1 :R.AddressIPV4; }
struct SocketAddressV6 { port @0 :UInt16; address @1 :AddressV6; }
struct SocketAddressV4 { port @0 :UInt16; address @1 :AddressV4; }
struct DialInfoUDPV6 { socketAddress @0 :SocketAddressV6; }
struct DialInfoWSV4 { socketAddress @0 :SocketAddressV4; request @1 :Text; }
struct DialInfoV6 { protocol @0 :UInt32; body @1 :DialInfoUDPV6; }
struct DialInfoWS { protocol @0 :UInt32; body @1 :DialInfoWSV4; }

# FindNodeQ whose capabilities arrive as a list of structs.
struct Pair { a @0 :UInt32; b @1 :UInt32; }
struct FindNodeQStructCaps { nodeId @0 :R.TypedKey; capabilities @1 :List(Pair); }

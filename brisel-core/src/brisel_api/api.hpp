#pragma once
// BriselAPI: the one handle through which an application uses a running node. Copies share one
// state; after shutdown every copy answers NotInitialized.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/types/api_error.hpp"
#include "brisel-core/src/types/dht/dht_schema.hpp"
#include "brisel-core/src/types/record_key.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/events/brisel_update.hpp"

namespace brisel {

class Crypto;
class RoutingContext;

class BriselAPI {
 public:
  // `new`: takes the started core context (called once by the node's start-up).
  explicit BriselAPI(BriselComponentRegistry context);

  APIResult<BriselComponentRegistry> core_context() const;
  APIResult<std::shared_ptr<const BriselConfig>> config() const;
  // NotInitialized also when the registry has no Crypto component.
  APIResult<std::shared_ptr<Crypto>> crypto() const;
  // Empty once shut down.
  std::string log_key() const;
  boost::asio::awaitable<APIResult<BriselState>> get_state() const;

  // A routing context with the default safety selection (include routing_context.hpp to call).
  APIResult<RoutingContext> routing_context() const;
  // Wishes acted on by the attachment manager's next run.
  boost::asio::awaitable<APIResult<void>> attach() const;
  boost::asio::awaitable<APIResult<void>> detach() const;
  boost::asio::awaitable<APIResult<RecordKey>> get_dht_record_key(DHTSchema schema, PublicKey owner_key,
                                                                  std::optional<SharedSecret> encryption_key) const;
  APIResult<MemberId> generate_member_id(const PublicKey& writer_key) const;

  // Takes the core context out of every copy and runs the node's shutdown. Never fails; a second
  // call only writes its entry and exit lines.
  boost::asio::awaitable<void> shutdown() const;

  // BriselAPI { inner: Mutex { data: BriselAPIInner } }
  std::string debug_string() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The application's last update from a node.
void send_shutdown_update(const UpdateCallback& callback);

}  // namespace brisel

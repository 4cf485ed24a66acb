/*
 * Lets an application drive one node through copies of a handle that share a mutex and an optional
 * core context. A call copies what it needs out under the mutex and then works without it, so slow
 * component work does not block other callers. Taking the context out ends the handle's use: later
 * calls find it empty and answer NotInitialized. That happens through an explicit shutdown or,
 * failing that, when the last handle is destroyed.
 */
#include "brisel-core/src/brisel_api/api.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "brisel-core/src/attachment_manager/attachment_manager.hpp"
#include "brisel-core/src/brisel_api/api_trace.hpp"
#include "brisel-core/src/node/core_context_startup.hpp"
#include "brisel-core/src/brisel_api/routing_context.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/network_manager/network_manager_attachment_api.hpp"
#include "brisel-core/src/storage_manager/storage_manager_api.hpp"
#include "brisel-tools/src/runtime.hpp"

namespace brisel {
namespace {

constexpr std::string_view kApiTarget = "brisel_api";

}  // namespace

void send_shutdown_update(const UpdateCallback& callback) {
  // An empty std::function throws when invoked, hence the test.
  if (callback) callback(BriselUpdate{BriselShutdown{}});
}

struct BriselAPI::Inner {
  mutable std::mutex mutex;
  std::optional<BriselComponentRegistry> context;
  // The node's runtime, for the shutdown of a node whose last handle is dropped unshut.
  std::optional<Executor> executor;

  // Runs when the last owner of the shared state goes, so no lock is needed. After an explicit
  // shutdown the context is already empty and nothing is left to do.
  ~Inner() {
    if (!context) return;
    if (!executor) {
      BRISEL_ERROR(kApiTarget, "BriselAPI dropped without shutdown and without a runtime: node left running");
      return;
    }
    // A destructor cannot co_await, so the sequence is spawned and this returns before the node is
    // down. The context is moved into the coroutine's own parameter because this object is about
    // to disappear; the executor must keep running for the sequence to finish.
    boost::asio::co_spawn(*executor, core_shutdown_sequence(std::move(*context), send_shutdown_update),
                          boost::asio::detached);
  }
};

BriselAPI::BriselAPI(BriselComponentRegistry context) : inner_(std::make_shared<Inner>()) {
  BRISEL_DEBUG_K(kApiTarget, std::string(context.log_key()), "BriselAPI::new()");
  // Captured now because the last handle may be dropped where there is no current executor. If
  // there is none here either, the destructor can only log an error.
  if (has_current_executor()) inner_->executor = current_executor();
  // Must come last: the debug line above still reads the log key from the parameter.
  inner_->context = std::move(context);
}

APIResult<BriselComponentRegistry> BriselAPI::core_context() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->context) return Err(BriselAPIError::not_initialized());
  // Handed out as a copy, so a caller can go on with it after the lock is released, even when a
  // shutdown empties the shared one meanwhile.
  return *inner_->context;
}

APIResult<std::shared_ptr<const BriselConfig>> BriselAPI::config() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->context) return Err(BriselAPIError::not_initialized());
  return inner_->context->config();
}

APIResult<std::shared_ptr<Crypto>> BriselAPI::crypto() const {
  std::optional<BriselComponentRegistry> context;
  {
    std::lock_guard lock(inner_->mutex);
    // Only the copy is made under the lock; the component lookup below runs outside it.
    context = inner_->context;
  }
  if (!context) return Err(BriselAPIError::not_initialized());
  auto crypto = context->lookup<Crypto>();
  if (!crypto) return Err(BriselAPIError::not_initialized());
  return crypto;
}

std::string BriselAPI::log_key() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->context) return {};
  return std::string(inner_->context->log_key());
}

boost::asio::awaitable<APIResult<BriselState>> BriselAPI::get_state() const {
  auto context = core_context();
  if (!context) co_return Err(context.error());
  auto attachment_manager = context->attachment_manager();
  auto network_manager = required_component_as<NetworkManagerAttachmentAPI>(*context);
  // Takes the mutex a second time. A shutdown between the two reads makes this one fail although
  // the context above was obtained.
  auto config = this->config();
  if (!config) co_return Err(config.error());
  BriselState state;
  // More than a read: the manager first brings its state up to date, which can publish a change to
  // the application.
  state.attachment = attachment_manager->get_brisel_state_attachment();
  state.network = network_manager->network_state();
  state.config = std::make_shared<const BriselConfig>(**config);
  co_return state;
}

APIResult<RoutingContext> BriselAPI::routing_context() const {
  const std::string key = log_key();
  BRISEL_DEBUG_K(kApiTarget, key, "BriselAPI::routing_context()");
  auto config = this->config();
  if (!config) {
    log_api_failure(key, config.error());
    return Err(config.error());
  }
  SafetySpec spec;
  spec.preferred_route = std::nullopt;
  // Read from the configuration at this call; the returned context keeps the selection it was
  // built with.
  spec.hop_count = (*config)->network.rpc.default_route_hop_count;
  spec.stability = Stability::Reliable;
  spec.sequencing = Sequencing::PreferOrdered;
  // The routing context holds a copy of this handle and so keeps the shared state alive: the
  // shutdown on drop cannot start while one exists.
  return RoutingContext(*this, SafetySelection(spec));
}

namespace {

// attach and detach: the same steps around the attachment manager's wish setter.
boost::asio::awaitable<APIResult<void>> set_attachment_wish(const BriselAPI& api, bool attach) {
  // Read before the context, so that a shutdown between the two still leaves the error line with
  // the node's key.
  const std::string key = api.log_key();
  auto context = api.core_context();
  if (!context) {
    log_api_failure(key, context.error());
    co_return Err(context.error());
  }
  auto manager = context->attachment_manager();
  ApiCallTrace trace(key, attach ? "BriselAPI::attach" : "BriselAPI::detach", "");
  const bool changed = attach ? manager->attach() : manager->detach();
  // False means the wish already had this value, not that the node has reached that state. Two
  // attach calls in a row give success, then "Already attached", even if the node is still
  // attaching.
  if (!changed) {
    auto error = BriselAPIError::generic(attach ? "Already attached" : "Already detached");
    trace.finish(result_debug_err(error));
    log_api_failure(key, error);
    co_return Err(error);
  }
  trace.finish(result_debug_ok("()"));
  co_return APIResult<void>{};
}

}  // namespace

// The coroutine keeps a reference to this handle, so the handle must outlive the returned
// awaitable.
boost::asio::awaitable<APIResult<void>> BriselAPI::attach() const { return set_attachment_wish(*this, true); }
boost::asio::awaitable<APIResult<void>> BriselAPI::detach() const { return set_attachment_wish(*this, false); }

boost::asio::awaitable<APIResult<RecordKey>> BriselAPI::get_dht_record_key(
    DHTSchema schema, PublicKey owner_key, std::optional<SharedSecret> encryption_key) const {
  const std::string key = log_key();
  // Every early exit below goes through this, which gives each failure its one error line;
  // failures before the trace starts leave no entry or exit line.
  auto fail = [&](BriselAPIError error) -> APIResult<RecordKey> {
    log_api_failure(key, error);
    return Err(std::move(error));
  };
  // Opposite sense to the checks below: a value here is the error, and an empty optional means the
  // schema passed.
  if (auto e = validate_dht_schema(schema)) co_return fail(*e);
  auto crypto = this->crypto();
  if (!crypto) co_return fail(crypto.error());
  if (auto r = validate_typed_public_key(owner_key); !r) co_return fail(r.error());
  if (encryption_key) {
    if (auto r = validate_typed_shared_secret(**crypto, *encryption_key); !r) co_return fail(r.error());
  }
  auto context = core_context();
  if (!context) co_return fail(context.error());
  // A node started without a storage manager answers NotInitialized.
  auto storage_manager = lookup_component_as<StorageManagerAPI>(*context);
  if (!storage_manager) co_return fail(BriselAPIError::not_initialized());

  const std::string arguments =
      fmt::format("self: {}, schema: {}, owner_key: {}, encryption_key: {}", debug_string(), debug_form(schema),
                  debug_form(owner_key),
                  encryption_key ? "Some(" + debug_form(*encryption_key) + ")" : std::string("None"));
  ApiCallTrace trace(key, "BriselAPI::get_dht_record_key", arguments);
  auto result = co_await storage_manager->get_record_key(schema, owner_key, encryption_key);
  if (!result) {
    trace.finish(result_debug_err(result.error()));
    log_api_failure(key, result.error());
    // Does not go through fail, since the result already has the return type; the exit line comes
    // first, then the error line.
    co_return result;
  }
  trace.finish(result_debug_ok(debug_form(*result)));
  co_return result;
}

APIResult<MemberId> BriselAPI::generate_member_id(const PublicKey& writer_key) const {
  const std::string key = log_key();
  BRISEL_DEBUG_K(kApiTarget, key, "BriselAPI::generate_member_id(writer_key: {}", debug_form(writer_key));
  auto fail = [&](BriselAPIError error) -> APIResult<MemberId> {
    log_api_failure(key, error);
    return Err(std::move(error));
  };
  // Serves only as a gate: the object is not used further, but without it the call ends before the
  // writer key is looked at.
  auto crypto = this->crypto();
  if (!crypto) return fail(crypto.error());
  if (auto r = validate_typed_public_key(writer_key); !r) return fail(r.error());
  auto context = core_context();
  if (!context) return fail(context.error());
  auto storage_manager = lookup_component_as<StorageManagerAPI>(*context);
  if (!storage_manager) return fail(BriselAPIError::not_initialized());
  auto member_id = storage_manager->generate_member_id(writer_key);
  if (!member_id) return fail(member_id.error());
  return member_id;
}

boost::asio::awaitable<void> BriselAPI::shutdown() const {
  std::optional<BriselComponentRegistry> context;
  {
    std::lock_guard lock(inner_->mutex);
    // Taking and clearing in one step under the lock means that of several concurrent calls only
    // one gets the context and runs the sequence. The lock ends before the co_await, as a
    // std::mutex must not be held across a suspension that may resume on another thread.
    context = std::exchange(inner_->context, std::nullopt);
  }
  // The context is gone already: these lines carry no log key.
  ApiCallTrace trace("", "BriselAPI::shutdown", "");
  if (context) co_await core_shutdown_sequence(std::move(*context), send_shutdown_update);
  trace.finish("()");
}

std::string BriselAPI::debug_string() const {
  // Never waits: if another call holds the mutex at this moment, the text says <locked> instead.
  std::unique_lock lock(inner_->mutex, std::try_to_lock);
  return lock.owns_lock() ? "BriselAPI { inner: Mutex { data: BriselAPIInner } }"
                          : "BriselAPI { inner: Mutex { data: <locked> } }";
}

}  // namespace brisel

/*
 * Checks the arguments of DHT record operations and passes them on to the node's storage manager,
 * together with a fixed safety selection where records are created or opened. Each operation takes
 * the log key, validates its input and stops at the first failure with one error line. Most then
 * go through a shared helper that looks up the storage manager, times the call and writes its
 * trace. The core context is fetched anew at each step, so a shutdown in between surfaces as
 * NotInitialized.
 */
#include "brisel-core/src/brisel_api/routing_context.hpp"

#include <fmt/format.h>

#include "brisel-core/src/brisel_api/api_trace.hpp"
#include "brisel-core/src/types/key_text.hpp"
#include "brisel-core/src/component_lookup.hpp"
#include "brisel-core/src/crypto/crypto.hpp"
#include "brisel-core/src/storage_manager/storage_manager_api.hpp"

namespace brisel {
namespace {

template <class T>
std::string result_form(const APIResult<T>& result) {
  // Errors are handled first because a failed result has no value to dereference.
  if (!result) return result_debug_err(result.error());
  // Decided at compile time: a void result has no value, so the other branch would not compile for
  // it.
  if constexpr (std::is_void_v<T>) {
    return result_debug_ok("()");
  } else {
    return result_debug_ok(debug_value(*result));
  }
}

// Logs the failure under the call's log key and hands the error back as the result.
BriselAPIError logged(const std::string& key, BriselAPIError e) {
  // Written to be wrapped as Err(logged(...)), so an early return logs and fails in one
  // expression. Errors passed through here must not be logged again by the caller.
  log_api_failure(key, e);
  return e;
}

// A node started without a storage manager answers record calls with NotInitialized.
APIResult<std::shared_ptr<StorageManagerAPI>> context_storage_manager(const BriselComponentRegistry& registry) {
  auto storage_manager = lookup_component_as<StorageManagerAPI>(registry);
  if (!storage_manager) return Err(BriselAPIError::not_initialized());
  return storage_manager;
}

// Steps 5-10 of every operation: storage manager, timed call, exit line, error line.
// The argument and result texts (a value's debug form is as long as the value) are made only when
// the trace lines are written; the duration is recorded either way.
template <class T, class Arguments, class Call>
boost::asio::awaitable<APIResult<T>> timed_storage_call(const BriselAPI& api, const std::string& key,
                                                        std::string_view label, Arguments arguments, Call call) {
  // The api and key references point into the calling coroutine, which stays suspended in its
  // co_await until this one ends; spawning this on its own would leave them dangling.
  auto context = api.core_context();
  if (!context) co_return Err(logged(key, context.error()));
  auto storage_manager = context_storage_manager(*context);
  if (!storage_manager) co_return Err(logged(key, storage_manager.error()));
  // Asked once, so the argument and result texts are either both made or both left empty.
  const bool lines = ApiCallTrace::lines_enabled(key);
  // The arguments must be formatted before the call runs: set_dht_value's call moves the data
  // away, and its length is read here.
  ApiCallTrace trace(key, label, lines ? arguments() : std::string());
  APIResult<T> result = co_await call(**storage_manager);
  trace.finish(lines ? result_form(result) : std::string());
  // Tests for an error only. A successful result that holds an empty optional is not a failure and
  // gets no error line.
  if (!result) log_api_failure(key, result.error());
  co_return result;
}

// Steps 1-3: the core context, the storage manager and its record-key check.
APIResult<void> check_record_key_first(const BriselAPI& api, const RecordKey& record_key) {
  // Returns its errors unlogged; the callers log them. The storage manager found here is not kept,
  // so the timed call that follows looks it up again.
  auto context = api.core_context();
  if (!context) return Err(context.error());
  auto storage_manager = context_storage_manager(*context);
  if (!storage_manager) return Err(storage_manager.error());
  return (*storage_manager)->validate_record_key(record_key);
}

}  // namespace

// The selection sits in a shared const object: it cannot change after construction, so it can be
// read without a lock.
RoutingContext::RoutingContext(BriselAPI api, SafetySelection safety_selection)
    : api_(std::move(api)), inner_(std::make_shared<const Inner>(Inner{std::move(safety_selection)})) {}

std::string RoutingContext::debug_string() const {
  // The address printed is that of the shared selection, not of this routing context.
  return fmt::format("RoutingContext {{ ptr: \"{}\", safety_selection: {} }}",
                     fmt::ptr(static_cast<const void*>(inner_.get())), debug_form(inner_->safety_selection));
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::create_dht_record(
    CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner) const {
  const std::string key = api_.log_key();
  // The order of the checks decides which error is reported: an unsupported kind together with an
  // invalid schema fails for the kind.
  if (auto r = ensure_crypto_kind_supported(kind); !r) co_return Err(logged(key, r.error()));
  if (auto e = validate_dht_schema(schema)) co_return Err(logged(key, *e));
  // Crypto is needed only to check a given owner; without one, a registry lacking it goes
  // unnoticed at this point.
  if (owner) {
    auto crypto = api_.crypto();
    if (!crypto) co_return Err(logged(key, crypto.error()));
    if (auto r = validate_typed_keypair(**crypto, *owner); !r) co_return Err(logged(key, r.error()));
  }
  // Captures by reference and runs later inside the helper, which is fine because this frame lives
  // until the co_await below returns.
  const auto arguments = [&] {
    return fmt::format("self: {}, schema: {}, owner: {}, kind: {}", debug_string(),
                       debug_form(schema), debug_value(owner), kind.to_string());
  };
  auto selection = inner_->safety_selection;
  // The last argument, nullopt, is the place where create_dht_record_with_encryption_key passes
  // its key.
  co_return co_await timed_storage_call<DHTRecordDescriptor>(
      api_, key, "RoutingContext::create_dht_record", arguments,
      [&](StorageManagerAPI& sm) { return sm.create_record(kind, schema, owner, selection, std::nullopt); });
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::create_dht_record_with_encryption_key(
    CryptoKind kind, DHTSchema schema, std::optional<KeyPair> owner, SharedSecret encryption_key) const {
  const std::string key = api_.log_key();
  if (auto r = ensure_crypto_kind_supported(kind); !r) co_return Err(logged(key, r.error()));
  if (auto e = validate_dht_schema(schema)) co_return Err(logged(key, *e));
  // Fetched whether or not there is an owner, since the encryption key is checked in every case.
  auto crypto = api_.crypto();
  if (!crypto) co_return Err(logged(key, crypto.error()));
  if (owner) {
    if (auto r = validate_typed_keypair(**crypto, *owner); !r) co_return Err(logged(key, r.error()));
  }
  if (auto r = validate_typed_shared_secret(**crypto, encryption_key); !r) co_return Err(logged(key, r.error()));
  auto context = api_.core_context();
  if (!context) co_return Err(logged(key, context.error()));
  auto storage_manager = context_storage_manager(*context);
  if (!storage_manager) co_return Err(logged(key, storage_manager.error()));
  // Calls the storage manager directly instead of through the timed helper: this operation writes
  // no entry or exit line and records no duration, only an error line on failure. The encryption
  // key can be moved because this is its last use.
  auto result =
      co_await (*storage_manager)->create_record(kind, schema, owner, inner_->safety_selection, std::move(encryption_key));
  if (!result) log_api_failure(key, result.error());
  co_return result;
}

boost::asio::awaitable<APIResult<DHTRecordDescriptor>> RoutingContext::open_dht_record(
    RecordKey record_key, std::optional<KeyPair> default_writer) const {
  const std::string key = api_.log_key();
  // Comes before the writer check, so a bad record key is reported even if the writer is invalid
  // too, and a node without a storage manager fails before Crypto is looked up.
  if (auto r = check_record_key_first(api_, record_key); !r) co_return Err(logged(key, r.error()));
  if (default_writer) {
    auto crypto = api_.crypto();
    if (!crypto) co_return Err(logged(key, crypto.error()));
    if (auto r = validate_typed_keypair(**crypto, *default_writer); !r) co_return Err(logged(key, r.error()));
  }
  const auto arguments = [&] {
    return fmt::format("self: {}, key: {}, default_writer: {}", debug_string(),
                       debug_form(record_key), debug_value(default_writer));
  };
  auto selection = inner_->safety_selection;
  co_return co_await timed_storage_call<DHTRecordDescriptor>(
      api_, key, "RoutingContext::open_dht_record", arguments,
      [&](StorageManagerAPI& sm) { return sm.open_record(record_key, default_writer, selection); });
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> RoutingContext::get_dht_value(RecordKey record_key,
                                                                                          ValueSubkey subkey,
                                                                                          bool force_refresh) const {
  const std::string key = api_.log_key();
  if (auto r = check_record_key_first(api_, record_key); !r) co_return Err(logged(key, r.error()));
  const auto arguments = [&] {
    return fmt::format("self: {}, key: {}, subkey: {}, force_refresh: {}", debug_string(),
                       debug_form(record_key), subkey, force_refresh);
  };
  // Two levels of absence: an error in the outer result means the call failed, while an empty
  // optional inside a good result is passed on as it is.
  co_return co_await timed_storage_call<std::optional<ValueData>>(
      api_, key, "RoutingContext::get_dht_value", arguments,
      [&](StorageManagerAPI& sm) { return sm.get_value(record_key, subkey, force_refresh); });
}

boost::asio::awaitable<APIResult<std::optional<ValueData>>> RoutingContext::set_dht_value(
    RecordKey record_key, ValueSubkey subkey, Bytes data, std::optional<SetDHTValueOptions> options) const {
  const std::string key = api_.log_key();
  if (auto r = check_record_key_first(api_, record_key); !r) co_return Err(logged(key, r.error()));
  // The data's length only, never its bytes.
  const auto arguments = [&] {
    return fmt::format("self: {}, key: {}, subkey: {}, data: len={}, options: {}", debug_string(),
                       debug_form(record_key), subkey, data.size(), debug_value(options));
  };
  // Data and options are moved out, so the call can be made only once, and the argument text must
  // already exist by then. The helper keeps to both.
  co_return co_await timed_storage_call<std::optional<ValueData>>(
      api_, key, "RoutingContext::set_dht_value", arguments,
      [&](StorageManagerAPI& sm) { return sm.set_value(record_key, subkey, std::move(data), std::move(options)); });
}

boost::asio::awaitable<APIResult<void>> RoutingContext::close_dht_record(RecordKey record_key) const {
  const std::string key = api_.log_key();
  if (auto r = check_record_key_first(api_, record_key); !r) co_return Err(logged(key, r.error()));
  const auto arguments = [&] {
    return fmt::format("self: {}, key: {}", debug_string(), debug_form(record_key));
  };
  // With T as void the exit line of a success reads "Ok(())", as there is no value to print.
  co_return co_await timed_storage_call<void>(api_, key, "RoutingContext::close_dht_record", arguments,
                                              [&](StorageManagerAPI& sm) { return sm.close_record(record_key); });
}

}  // namespace brisel

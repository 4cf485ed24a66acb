#include "brisel-core/src/storage_manager/tasks/record_store_access.hpp"

namespace brisel {

boost::asio::awaitable<APIResult<std::optional<SubkeyReadResult>>> read_local_subkey(RecordStoreHandleSource& stores,
                                                                                    const OpaqueRecordKey& key,
                                                                                    ValueSubkey subkey,
                                                                                    bool want_descriptor) {
  auto local = stores.local_record_store();
  if (!local) co_return Err(BriselAPIError::not_initialized());
  co_return co_await local->get_subkey(key, subkey, want_descriptor);
}

}  // namespace brisel

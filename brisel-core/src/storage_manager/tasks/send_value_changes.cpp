// The storage manager's side of a value change notification: refused while the network is not
// usable, then handed to the node's statement sender. A failure is only logged; the notification
// is not retried.
#include <fmt/format.h>

#include "brisel-core/src/logging/log_key.hpp"
#include "brisel-core/src/storage_manager/storage_manager.hpp"
#include "brisel-core/src/storage_manager/types/value_text.hpp"
#include "brisel-core/src/types/dht/target.hpp"
#include "brisel-core/src/types/key_text.hpp"

namespace brisel {
namespace {

constexpr std::string_view kValueChangeTarget = "stor";

// The notification's text: the opaque key only, the value by its length.
std::string value_change_text(const ValueChangedInfo& info) {
  return fmt::format("ValueChangedInfo {{ target: {}, record_key: {}, subkeys: {}, count: {}, watch_id: {}, value: {} }}",
                     target_debug_form(info.target), typed_key_display(info.record_key), debug_form(info.subkeys),
                     info.count, info.watch_id,
                     info.value && *info.value ? fmt::format("{} bytes", (*info.value)->value_data.data_size())
                                               : std::string("None"));
}

}  // namespace

boost::asio::awaitable<APIResult<void>> StorageManager::try_send_value_change(ValueChangedInfo info) {
  if (!is_online()) co_return Err(BriselAPIError::try_again("network is not available"));
  if (!options_.value_changed_sender) co_return Err(BriselAPIError::not_initialized());
  auto sent = co_await options_.value_changed_sender->send_value_changed(info);
  if (!sent) co_return Err(sent.error());
  if (!sent->is_value()) {
    log_network_result(*sent, "StorageManager::send_value_change",
                       fmt::format(": dest={} vc={}", target_debug_form(info.target), value_change_text(info)));
  }
  co_return APIResult<void>{};
}

boost::asio::awaitable<void> StorageManager::send_value_change(ValueChangedInfo info) {
  auto sent = co_await try_send_value_change(std::move(info));
  if (!sent) BRISEL_DEBUG_K(kValueChangeTarget, log_key(), "Failed to send value change: {}", sent.error().to_string());
}

}  // namespace brisel

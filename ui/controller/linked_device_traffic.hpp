#pragma once
// Applying the traffic of this identity's other devices once the hook has checked its context: send
// attempts recorded, polled items taken in and acknowledged, acknowledgements applied, fetched key
// packages turned into the conversation's invitation and claimed.
#include <optional>
#include <string>

#include "src/backend/backend_events.hpp"
#include "ui/controller/linked_device_hook.hpp"
#include "ui/controller/messaging_services.hpp"

namespace zantle::ui {

// The answer text of one linked-device result (kinds 8 to 12 with their own operation), or none.
// `services` gives the receive path its group and attachment handlers and the clock.
std::optional<std::string> apply_linked_device_traffic(const MessagingServices& services, LinkedTraffic& traffic,
                                                       BackendEvent& event, const LinkedRequest& request);

}  // namespace zantle::ui

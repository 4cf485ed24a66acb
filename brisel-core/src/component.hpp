#pragma once
// The interface every component of a node implements. The registry owns the components and
// drives their lifecycle: init and post_init in registration order at start-up, pre_terminate
// and terminate in reverse order at shutdown.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brisel-core/src/component_error.hpp"
#include "brisel-core/src/core_context.hpp"
#include "brisel-core/src/logging/log_facility.hpp"

namespace brisel {

class BriselComponent : public BriselComponentRegistryAccessor {
 public:
  ~BriselComponent() override = default;
  BriselComponent(const BriselComponent&) = delete;
  BriselComponent& operator=(const BriselComponent&) = delete;

  // "ProtectedStore", "Crypto", "TableStore", ...
  virtual std::string_view name() const = 0;
  // Registered under the node's log key when the node starts.
  virtual std::vector<LogFacility> log_facilities() const = 0;

  virtual boost::asio::awaitable<ComponentResult> init() = 0;
  virtual boost::asio::awaitable<ComponentResult> post_init() = 0;
  virtual boost::asio::awaitable<void> pre_terminate() = 0;
  virtual boost::asio::awaitable<void> terminate() = 0;

  // Diagnostic form; components with state worth showing override it.
  virtual std::string debug_string() const { return std::string(name()); }

  // The node's registry. The component holds it weakly (the registry owns the component);
  // asking after the node is gone is a broken invariant.
  BriselComponentRegistry registry() const override;

 protected:
  explicit BriselComponent(const BriselComponentRegistry& registry);

 private:
  std::weak_ptr<BriselComponentRegistryUnlockedInner> registry_;
};

}  // namespace brisel

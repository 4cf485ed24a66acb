#pragma once
// The base of a test stand-in that is a component only so that the registry can hold it: it goes
// by the name it is given, logs nothing of its own, and its start and stop steps do nothing.
#include <string_view>
#include <vector>

#include "brisel-core/src/component.hpp"

namespace brisel::testing {

class QuietComponent : public BriselComponent {
 public:
  std::string_view name() const override { return name_; }
  std::vector<LogFacility> log_facilities() const override { return {}; }
  boost::asio::awaitable<ComponentResult> init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<ComponentResult> post_init() override { co_return ComponentResult{}; }
  boost::asio::awaitable<void> pre_terminate() override { co_return; }
  boost::asio::awaitable<void> terminate() override { co_return; }

 protected:
  // `name` is a literal: the component keeps only the view.
  QuietComponent(const BriselComponentRegistry& registry, std::string_view name)
      : BriselComponent(registry), name_(name) {}

 private:
  std::string_view name_;
};

}  // namespace brisel::testing

#pragma once
// Runs background operations of a component side by side on one task, each bounded by the
// processor's stop token, and ends them all when the owner terminates it.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace brisel {

class DeferredStreamProcessor;
std::string debug_form(const DeferredStreamProcessor& processor, bool alternate = false);

class DeferredStreamProcessor {
 public:
  DeferredStreamProcessor();
  ~DeferredStreamProcessor();
  DeferredStreamProcessor(const DeferredStreamProcessor&) = delete;
  DeferredStreamProcessor& operator=(const DeferredStreamProcessor&) = delete;

  // Starts the processor task on the current runtime. A processor still running is replaced
  // (and reported by the join-handle drop check when it had not ended).
  void init();
  // Queues `op`; false (and `op` never runs) when the processor is not running.
  bool add_future(boost::asio::awaitable<void> op);
  // Stops the processor and waits until it and every queued operation have ended.
  boost::asio::awaitable<void> terminate();

  struct Inner;

  // "DeferredStreamProcessor { inner: Mutex { data: DeferredStreamProcessorInner { ... } } }";
  // "<locked>" as the data while another holder has the state's mutex.
  friend std::string debug_form(const DeferredStreamProcessor& processor, bool alternate);

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace brisel

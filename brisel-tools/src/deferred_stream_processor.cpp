#include "brisel-tools/src/deferred_stream_processor.hpp"

#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "brisel-tools/src/debug_form.hpp"
#include "brisel-tools/src/spawn.hpp"
#include "brisel-tools/src/stop_token.hpp"
#include "brisel-tools/src/task_group.hpp"
#include "brisel-tools/src/timeout.hpp"
#include "brisel-tools/src/wait_node.hpp"

namespace brisel {
namespace {

// An unbounded queue with one receiver; closed when the last sender goes.
struct Channel {
  std::mutex mutex;
  std::deque<boost::asio::awaitable<void>> items;
  bool closed = false;
  std::shared_ptr<detail::WaitNode> receiver;

  bool send(boost::asio::awaitable<void> item) {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(mutex);
      if (closed) return false;
      items.push_back(std::move(item));
      node = std::move(receiver);
    }
    if (node) node->wake();
    return true;
  }

  void close() {
    std::shared_ptr<detail::WaitNode> node;
    {
      std::lock_guard lock(mutex);
      closed = true;
      node = std::move(receiver);
    }
    if (node) node->wake();
  }

  // Nothing once closed and drained.
  boost::asio::awaitable<std::optional<boost::asio::awaitable<void>>> recv() {
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        std::lock_guard lock(mutex);
        if (!items.empty()) {
          auto item = std::move(items.front());
          items.pop_front();
          co_return std::optional<boost::asio::awaitable<void>>(std::move(item));
        }
        if (closed) co_return std::nullopt;
        node = detail::WaitNode::make();
        receiver = node;
      }
      if (!co_await node->wait()) {
        std::lock_guard lock(mutex);
        if (receiver == node) receiver.reset();
        detail::throw_operation_aborted();
      }
    }
  }
};

// The sending end: the channel closes when the last sender is dropped.
struct Sender {
  explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<Channel> channel;
  ~Sender() {
    if (channel) channel->close();
  }
};

boost::asio::awaitable<void> bounded(StopToken token, boost::asio::awaitable<void> op) {
  co_await timeout_at_stop_token(std::move(token), std::move(op));
}

boost::asio::awaitable<void> processor(std::shared_ptr<Channel> channel, StopToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  detail::TaskGroup group(executor);
  for (;;) {
    auto next = co_await timeout_at_stop_token(token, channel->recv());
    if (!next || !*next) break;  // stopped, or every sender gone
    group.spawn(std::move(**next));
  }
  // Whatever is left is cancelled; wait until it has unwound.
  group.cancel_all();
  co_await group.wait_all();
  group.rethrow_first_failure();
}

}  // namespace

struct DeferredStreamProcessor::Inner {
  mutable std::mutex mutex;
  std::shared_ptr<Sender> opt_deferred_stream_channel;
  std::optional<StopSource> opt_stopper;
  std::optional<MustJoinHandle<void>> opt_join_handle;
};

DeferredStreamProcessor::DeferredStreamProcessor() : inner_(std::make_shared<Inner>()) {}
DeferredStreamProcessor::~DeferredStreamProcessor() = default;

void DeferredStreamProcessor::init() {
  StopSource source;
  auto token = source.token();
  auto channel = std::make_shared<Channel>();
  auto strand = Executor(boost::asio::make_strand(current_executor()));
  auto handle = spawn_on(strand, processor(channel, std::move(token)));
  std::optional<StopSource> old_source;
  std::shared_ptr<Sender> old_sender;
  std::optional<MustJoinHandle<void>> old_handle;
  std::lock_guard lock(inner_->mutex);
  old_source = std::move(inner_->opt_stopper);
  inner_->opt_stopper.emplace(std::move(source));
  old_sender = std::move(inner_->opt_deferred_stream_channel);
  inner_->opt_deferred_stream_channel = std::make_shared<Sender>(channel);
  old_handle = std::move(inner_->opt_join_handle);
  inner_->opt_join_handle.emplace(std::move(handle));
}

bool DeferredStreamProcessor::add_future(boost::asio::awaitable<void> op) {
  StopToken token;
  std::shared_ptr<Sender> sender;
  {
    std::lock_guard lock(inner_->mutex);
    if (!inner_->opt_stopper || !inner_->opt_deferred_stream_channel) return false;
    token = inner_->opt_stopper->token();
    sender = inner_->opt_deferred_stream_channel;
  }
  return sender->channel->send(bounded(std::move(token), std::move(op)));
}

boost::asio::awaitable<void> DeferredStreamProcessor::terminate() {
  auto inner = inner_;
  std::optional<MustJoinHandle<void>> handle;
  {
    std::shared_ptr<Sender> sender;
    std::optional<StopSource> source;
    std::lock_guard lock(inner->mutex);
    sender = std::move(inner->opt_deferred_stream_channel);
    source = std::move(inner->opt_stopper);
    inner->opt_stopper.reset();
    handle = std::move(inner->opt_join_handle);
    inner->opt_join_handle.reset();
  }
  if (handle) co_await handle->join();
}

std::string debug_form(const DeferredStreamProcessor& processor, bool alternate) {
  const auto& inner = *processor.inner_;
  // The channel, stop source and task are handles: only their presence is shown.
  auto present = [](bool here, std::string_view name) { return here ? fmt::format("Some({})", name) : std::string("None"); };
  const std::string data = debug_mutex_with(
      inner.mutex,
      [&] {
        return DebugStruct("DeferredStreamProcessorInner", alternate)
            .field("opt_deferred_stream_channel", present(inner.opt_deferred_stream_channel != nullptr, "Sender"))
            .field("opt_stopper", present(inner.opt_stopper.has_value(), "StopSource"))
            .field("opt_join_handle", present(inner.opt_join_handle.has_value(), "MustJoinHandle"))
            .finish();
      },
      alternate);
  return DebugStruct("DeferredStreamProcessor", alternate).field("inner", data).finish();
}

}  // namespace brisel

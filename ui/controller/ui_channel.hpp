#pragma once
// A channel from worker threads to the UI thread: any number of senders, one receiver that never
// blocks. A send after the receiver has gone is dropped and answers false, so a worker notices that
// nobody listens any more; a receiver whose senders are all gone simply finds nothing.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zantle::ui {

template <class T>
class UiChannel {
  struct Shared {
    std::mutex mutex;
    std::deque<T> items;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool send(T item) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(item));
      return true;
    }

    // Sends only while fewer than `bound` items wait; false when the item was dropped.
    bool offer(T item, std::size_t bound) const {
      if (!shared_) return false;
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive || shared_->items.size() >= bound) return false;
      shared_->items.push_back(std::move(item));
      return true;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    std::optional<T> try_receive() {
      if (!shared_) return std::nullopt;
      std::lock_guard lock(shared_->mutex);
      if (shared_->items.empty()) return std::nullopt;
      T item = std::move(shared_->items.front());
      shared_->items.pop_front();
      return item;
    }

   private:
    void close() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_alive = false;
      shared_->items.clear();
    }
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace zantle::ui

#pragma once
// A shared cell of the controller's state: reference-counted, for the UI thread alone, with a
// borrow flag that allows any number of readers or one writer. A conflicting borrow is a fault of
// the code (a handler held a borrow across something that re-entered it) and panics.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brisel-tools/src/panic.hpp"

namespace zantle::ui {

template <class T>
class UiCell {
  struct Slot {
    template <class... A>
    explicit Slot(A&&... args) : value(std::forward<A>(args)...) {}
    T value;
    // -1: one writer; n > 0: n readers.
    std::int64_t borrows = 0;
  };

 public:
  class Read {
   public:
    explicit Read(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
      if (slot_->borrows < 0) brisel::panic("ui", "a controller cell was read while it was being written");
      ++slot_->borrows;
    }
    ~Read() { --slot_->borrows; }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    const T& operator*() const { return slot_->value; }
    const T* operator->() const { return &slot_->value; }

   private:
    std::shared_ptr<Slot> slot_;
  };

  class Write {
   public:
    explicit Write(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
      if (slot_->borrows != 0) brisel::panic("ui", "a controller cell was written while it was borrowed");
      slot_->borrows = -1;
    }
    ~Write() { slot_->borrows = 0; }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    T& operator*() const { return slot_->value; }
    T* operator->() const { return &slot_->value; }

   private:
    std::shared_ptr<Slot> slot_;
  };

  // Copies share the slot; any other arguments build the value.
  template <class... A>
    requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, UiCell> && ...)))
  explicit UiCell(A&&... args) : slot_(std::make_shared<Slot>(std::forward<A>(args)...)) {}

  Read borrow() const { return Read(slot_); }
  Write borrow_mut() const { return Write(slot_); }
  // A copy of the value (a short read).
  T get() const { return *borrow(); }
  void set(T value) const { *borrow_mut() = std::move(value); }
  // How many holders share the cell (handlers, timers, the state itself).
  long holders() const { return slot_.use_count(); }

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace zantle::ui

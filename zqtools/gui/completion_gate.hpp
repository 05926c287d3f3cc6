#pragma once
// How background work hands its results to the window's event loop. Once the window begins to
// close, the gate shuts: nothing is handed over any more, and a result already on its way is
// dropped when its turn comes, so that no box, dialog or flash follows the close.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <QMetaObject>
#include <QObject>

namespace zqtools::gui {

class CompletionGate : public std::enable_shared_from_this<CompletionGate> {
 public:
  // `receiver` lives on the event loop's thread and outlives the gate's open time: its owner
  // shuts the gate before destroying it.
  explicit CompletionGate(QObject* receiver) : receiver_(receiver) {}

  // Any thread: `call` runs on the event loop, after what was handed over before it, unless
  // the gate shuts first. False when the gate is already shut.
  bool post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (shut_.load(std::memory_order_acquire)) return false;
    QMetaObject::invokeMethod(
        receiver_,
        [self = shared_from_this(), call = std::move(call)] {
          if (!self->is_shut()) call();
        },
        Qt::QueuedConnection);
    return true;
  }

  // Event loop: from now on nothing handed over runs. Waits only for a post under way, which
  // takes a moment, so the receiver may go right after.
  void shut() {
    std::lock_guard lock(mutex_);
    shut_.store(true, std::memory_order_release);
  }

  bool is_shut() const { return shut_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;  // a post and the shut never overlap
  QObject* receiver_;
  std::atomic<bool> shut_{false};
};

}  // namespace zqtools::gui

#pragma once
// Hands work from a background thread to the user-interface thread for one window. The window
// detaches the relay when it is destroyed; work posted after that, or still queued then, is
// dropped, so a late answer from the network never reaches a closed window.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>

namespace corvath::ui {

class UiRelay {
 public:
  explicit UiRelay(QObject* target) : target_(target) {}

  // Any thread. Runs fn on the target's thread while the target lives.
  void post(std::function<void()> fn) {
    std::lock_guard l(m_);
    if (!target_) return;
    // Qt removes events queued for an object when it is destroyed, so a call queued before the
    // detach but run after it cannot happen.
    QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
  }
  // User-interface thread, from the target's destructor.
  void detach() {
    std::lock_guard l(m_);
    target_ = nullptr;
  }

 private:
  std::mutex m_;
  QObject* target_;
};

using UiRelayPtr = std::shared_ptr<UiRelay>;

}  // namespace corvath::ui
